/*
 * libmpi.so variants for the chipinfo tests, one chosen at build time:
 * TEST_MPI_NO_SYMBOL   defines no HI_MPI_SYS_GetVersion at all;
 * TEST_MPI_NO_NUL      fills the whole 64-byte record and leaves no NUL in it;
 * TEST_MPI_UNRESOLVED  calls a function that nothing defines, so it loads
 *                      only with lazy binding;
 * TEST_MPI_PROBE       reports how it was loaded and when it is unloaded.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#if defined(TEST_MPI_NO_SYMBOL)
int HI_MPI_SYS_Init(void)
{
    return 0;
}
#elif defined(TEST_MPI_NO_NUL)
int HI_MPI_SYS_GetVersion(char *record)
{
    for (int i = 0; i < 64; i++)
        record[i] = (char)('0' + i % 10);
    return 0;
}
#elif defined(TEST_MPI_UNRESOLVED)
void test_mpi_nowhere_defined(void);

int HI_MPI_SYS_GetVersion(char *record)
{
    strcpy(record, "bound lazily");
    return 0;
}

/* Never called; it only leaves a reference for the loader to bind. */
void test_mpi_unused(void)
{
    test_mpi_nowhere_defined();
}
#elif defined(TEST_MPI_PROBE)
/* A lookup through the main program's handle searches the program, the
 * libraries loaded with it and those opened with global scope. */
int HI_MPI_SYS_GetVersion(char *record)
{
    void *program = dlopen(NULL, RTLD_NOW);

    strcpy(record, program && dlsym(program, "HI_MPI_SYS_GetVersion") ? "global" : "local");
    return 0;
}

/* Through the program's own stdout buffer, so the line shows whether the
 * library was unloaded before or after the program printed its output. */
__attribute__((destructor)) static void test_mpi_unloaded(void)
{
    fputs("unloaded\n", stdout);
}
#else
#error "choose a variant"
#endif
