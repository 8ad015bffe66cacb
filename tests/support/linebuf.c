/* Preloaded, in place of stdbuf -oL, into a board program that a test runs
 * under a user-mode emulator: stdbuf's own library is built for this machine,
 * and the emulated program's loader refuses it. Standard output becomes
 * line-buffered, so that a test can wait for a log line while the program
 * runs. The library then leaves the environment, or every program of this
 * machine that the client starts (sh, ip) would be handed a library of the
 * wrong architecture and complain about it on its standard error, which the
 * client logs. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void line_buffered_stdout(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    unsetenv("LD_PRELOAD");
}
