/*
 * Stand-in for the board's media platform library, for running chipinfo off
 * the board. It answers the one query the tool makes and, like the board's
 * library, leaves the names below undefined, so that loading it with
 * RTLD_NOW fails unless the program that loads it exports them.
 */

#include <string.h>

#define MPI_STANDIN_VERSION "stand-in MPP V1.0 (no media platform present)"

void HI_VOICE_EncReset(void);
void HI_VOICE_DecReset(void);
void HI_VOICE_EncodeFrame(void);
void HI_VOICE_DecodeFrame(void);
void HI_UPVQE_Create(void);
void HI_UPVQE_Destroy(void);
void HI_UPVQE_GetConfig(void);
void HI_UPVQE_ReadFrame(void);
void HI_UPVQE_WriteFrame(void);
void HI_UPVQE_GetVolume(void);
void HI_UPVQE_SetVolume(void);
void HI_DNVQE_Create(void);
void HI_DNVQE_Destroy(void);
void HI_DNVQE_GetConfig(void);
void HI_DNVQE_ReadFrame(void);
void HI_DNVQE_WriteFrame(void);

/*
 * Never called: the table only makes the loader bind each name. The thread
 * and semaphore names are not listed, as the system's C library defines them
 * too and loading would succeed without the program's definitions.
 */
__attribute__((used)) static void (*const mpi_imports[])(void) = {
    HI_VOICE_EncReset, HI_VOICE_DecReset, HI_VOICE_EncodeFrame, HI_VOICE_DecodeFrame,
    HI_UPVQE_Create, HI_UPVQE_Destroy, HI_UPVQE_GetConfig, HI_UPVQE_ReadFrame,
    HI_UPVQE_WriteFrame, HI_UPVQE_GetVolume, HI_UPVQE_SetVolume,
    HI_DNVQE_Create, HI_DNVQE_Destroy, HI_DNVQE_GetConfig, HI_DNVQE_ReadFrame,
    HI_DNVQE_WriteFrame,
};

/* record: 64 bytes; receives a NUL-terminated text. Always succeeds. */
int HI_MPI_SYS_GetVersion(char *record)
{
    static const char text[] = MPI_STANDIN_VERSION;

    _Static_assert(sizeof text <= 64, "the version text must fit the record");
    memcpy(record, text, sizeof text);
    return 0;
}
