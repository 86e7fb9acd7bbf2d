/* The whole userland of the tiny test guest: loads the ACPI button and event drivers, says
 * "ready" on the serial console, and powers off cleanly when the power button is pressed.
 * Kernel options change how: "vandry.off_delay=N" powers off N seconds after the press (a guest
 * slow to shut down), "vandry.button_delay=N" loads the button driver only N seconds after start
 * (a guest still booting, deaf to the button until then), "vandry.churn" keeps running freshly written code (what makes an emulator's
 * translation cache grow, as an OS booting and starting programs does). */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <time.h>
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

static char cmdline[4096];

static const char *option(const char *name) {
    const char *at = strstr(cmdline, name);
    return at ? at + strlen(name) : NULL;
}

/* Writes "mov eax, i; ret" at ever new places of a large buffer and calls it: each place is new
 * code to translate, and a place written again invalidates what was translated there. */
static void churn(void) {
    const size_t size = 64u << 20;
    unsigned char *code = mmap(NULL, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code == MAP_FAILED) return;
    for (unsigned i = 0;; ++i) {
        unsigned char *at = code + ((size_t)i * 64) % size;
        at[0] = 0xb8;
        memcpy(at + 1, &i, 4);
        at[5] = 0xc3;
        ((unsigned (*)(void))at)();
    }
}

static long long now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static void disk_writes(const char *where) {
    static const char *const drivers[] = {"/virtio_ring.ko", "/virtio.ko", "/virtio_pci_modern_dev.ko",
                                          "/virtio_pci_legacy_dev.ko", "/virtio_pci.ko", "/virtio_blk.ko"};
    for (size_t i = 0; i < sizeof drivers / sizeof drivers[0]; ++i) load(drivers[i]);
    unsigned first = (unsigned)atoi(where), count = 1;
    const char *comma = strchr(where, ',');
    if (comma && atoi(comma + 1) > 0) count = (unsigned)atoi(comma + 1);
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 200; ++tries) {
        fd = open("/dev/vda", O_RDWR | O_DIRECT | O_DSYNC | O_CLOEXEC);
        if (fd < 0) usleep(50000);
    }
    if (fd < 0) {
        say("no disk to write\n");
        return;
    }
    static unsigned char block[4096] __attribute__((aligned(4096)));
    memset(block, 0x11, sizeof block);
    say("disk ready\n");
    for (unsigned n = 0;; ++n) {
        const unsigned mib = first + n % count;
        const long long before = now_us();
        const ssize_t w = pwrite(fd, block, sizeof block, (off_t)mib << 20);
        const long long took = now_us() - before;
        char line[80];
        if (w == (ssize_t)sizeof block) snprintf(line, sizeof line, "wrote %u MiB in %lld us\n", mib, took);
        else snprintf(line, sizeof line, "write at %u MiB failed\n", mib);
        say(line);
        usleep(10000);
    }
}

int main(void) {
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    mkdir("/proc", 0555);  /* the initramfs holds only this program and the modules */
    mount("proc", "/proc", "proc", 0, NULL);
    int fd = open("/proc/cmdline", O_RDONLY);
    if (fd >= 0) {
        ssize_t n = read(fd, cmdline, sizeof cmdline - 1);
        if (n > 0) cmdline[n] = 0;
        close(fd);
    }
    const char *delay = option("vandry.off_delay=");
    if (option("vandry.churn") && fork() == 0) churn();
    if (option("vandry.disk_writes=") && fork() == 0) {
        disk_writes(option("vandry.disk_writes="));
        for (;;) pause();
    }
    load("/evdev.ko");
    if (option("vandry.button_delay=")) sleep((unsigned)atoi(option("vandry.button_delay=")));
    load("/button.ko");
    struct pollfd fds[16];
    int n = 0;
    while ((n = open_events(fds, 16)) == 0) usleep(100000);
    say("ready\n");
    for (;;) {
        if (poll(fds, (nfds_t)n, -1) <= 0) continue;
        for (int i = 0; i < n; ++i) {
            struct input_event ev;
            if (!(fds[i].revents & POLLIN) || read(fds[i].fd, &ev, sizeof ev) != (ssize_t)sizeof ev) continue;
            if (ev.type == EV_KEY && ev.code == KEY_POWER && ev.value == 1) {
                if (delay) {
                    say("shutting down slowly\n");
                    sleep((unsigned)atoi(delay));
                }
                say("powering off\n");
                sync();
                reboot(RB_POWER_OFF);
            }
        }
    }
}
