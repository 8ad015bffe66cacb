// Do-nothing definitions for the board's libmpi.so.
//
// The library leaves these names undefined and is loaded with RTLD_NOW and
// RTLD_GLOBAL, so each must resolve while it loads, and names the executable
// exports are found before those of any other library. Defining them here
// means loading it depends on no other library providing them (the program
// links no thread library). The tool never calls them itself; exports.list
// puts them in the dynamic symbol table.
//
// This file includes no system header on purpose: the system declares
// pthread_create and the sem_ functions with other signatures. It must not be
// linked into any other program, where these definitions would stand in for
// the real thread functions.

extern "C" {

void HI_VOICE_EncReset(void) {}
void HI_VOICE_DecReset(void) {}
void HI_VOICE_EncodeFrame(void) {}
void HI_VOICE_DecodeFrame(void) {}

void HI_UPVQE_Create(void) {}
void HI_UPVQE_Destroy(void) {}
void HI_UPVQE_GetConfig(void) {}
void HI_UPVQE_ReadFrame(void) {}
void HI_UPVQE_WriteFrame(void) {}
void HI_UPVQE_GetVolume(void) {}
void HI_UPVQE_SetVolume(void) {}

void HI_DNVQE_Create(void) {}
void HI_DNVQE_Destroy(void) {}
void HI_DNVQE_GetConfig(void) {}
void HI_DNVQE_ReadFrame(void) {}
void HI_DNVQE_WriteFrame(void) {}

void pthread_create(void) {}
void pthread_join(void) {}

void sem_init(void) {}
void sem_destroy(void) {}
void sem_wait(void) {}
void sem_trywait(void) {}
void sem_post(void) {}
void sem_getvalue(void) {}

}
