/* Swaps the bytes of a word the compiler cannot know in advance. Built for
 * ARMv6 the swap is the single instruction rev, which an ARMv5 core does not
 * have; built for ARMv5TE it is a sequence of rotations and eors. Prints the
 * result; exit status 0 when it is right. */
#include <stdint.h>
#include <stdio.h>

int main(void)
{
    volatile uint32_t word = 0x11223344;
    uint32_t swapped = __builtin_bswap32(word);
    printf("%08x\n", (unsigned)swapped);
    return swapped == 0x44332211 ? 0 : 1;
}
