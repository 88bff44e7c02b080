/* Claims interface 0 of a USB device through usbfs and holds it, as a braille display daemon does
 * with a serial bridge it takes for a display: built into the guest under that daemon's name. */
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s /dev/bus/usb/BUS/DEVICE\n", argv[0]);
        return 2;
    }
    int fd = open(argv[1], O_RDWR);
    unsigned int interface = 0;
    if (fd < 0 || ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) < 0) {
        perror(argv[1]);
        return 1;
    }
    printf("claimed\n");
    fflush(stdout);
    pause();
    return 0;
}
