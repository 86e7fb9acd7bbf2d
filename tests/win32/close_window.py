#!/usr/bin/python3
"""Asks a top-level window to close, as a window manager's close button does: a WM_DELETE_WINDOW
client message. (xdotool windowclose destroys the window instead, which no program sees as a
request.)  close_window.py WINDOW_ID

The X server drops what a client sent last when it sees the client hang up before it read those
requests (Xorg's poll reports the hang-up as an error and closes the client at once): a sender
that flushes and disconnects loses its close request now and then (6 of 32 here). The sender waits
for the server's answer to a round trip first, so the request has been carried out when it leaves."""
import sys

from Xlib import X, display
from Xlib.protocol import event

d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1], 0))
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
w.send_event(event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])),
             event_mask=X.NoEventMask)
d.sync()
d.close()
