/* The whole userland of the tiny test guest: loads the ACPI button and event drivers, says
 * "ready" on the serial console, and powers off cleanly when the power button is pressed. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Loading is best effort: a file that cannot be opened is skipped and the system call's result is
   dropped, so main learns of a driver only through the event devices that appear. */
static void load(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        syscall(SYS_finit_module, fd, "", 0);
        close(fd);
    }
}

static void say(const char *text) {
    int fd = open("/dev/ttyS0", O_WRONLY | O_NOCTTY);
    /* The kernel console is the fallback when the serial port cannot be opened. */
    if (fd < 0) fd = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (fd >= 0) {
        ssize_t ignored = write(fd, text, strlen(text));
        (void)ignored;
        close(fd);
    }
}

static int open_events(struct pollfd *fds, int max) {
    int n = 0;
    DIR *d = opendir("/dev/input");
    if (!d) return 0;
    struct dirent *e;
    /* Stopping at max keeps n inside the caller's array; further event devices are ignored. */
    while ((e = readdir(d)) && n < max) {
        if (strncmp(e->d_name, "event", 5) != 0) continue;
        char path[300];
        snprintf(path, sizeof path, "/dev/input/%s", e->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) fds[n++] = (struct pollfd){fd, POLLIN, 0};
    }
    closedir(d);
    return n;
}

int main(void) {
    /* Mounted first, because the serial port and /dev/input are both looked up under /dev. */
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    mount("proc", "/proc", "proc", 0, NULL);
    load("/evdev.ko");
    load("/button.ko");
    struct pollfd fds[16];
    /* Tries again every 100 ms until a device opens, so "ready" is said only once a button press
       can be received. */
    int n = 0;
    while ((n = open_events(fds, 16)) == 0) usleep(100000);
    say("ready\n");
    for (;;) {
        if (poll(fds, (nfds_t)n, -1) <= 0) continue;
        for (int i = 0; i < n; ++i) {
            struct input_event ev;
            /* Takes one event per ready device; poll returns at once for any still queued. */
            if (!(fds[i].revents & POLLIN) || read(fds[i].fd, &ev, sizeof ev) != (ssize_t)sizeof ev) continue;
            /* Value 1 is the press; a release reports 0. */
            if (ev.type == EV_KEY && ev.code == KEY_POWER && ev.value == 1) {
                say("powering off\n");
                /* The reboot call does not flush disks itself, so this has to come first. */
                sync();
                reboot(RB_POWER_OFF);
            }
        }
    }
}
