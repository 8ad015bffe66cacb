/*
 * Faulty libmpi.so variants for the chipinfo tests, selected at build time:
 * TEST_MPI_NO_SYMBOL  defines no HI_MPI_SYS_GetVersion at all;
 * TEST_MPI_NO_NUL     fills the whole 64-byte record and leaves no NUL in it.
 */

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
#else
#error "choose a variant"
#endif
