#!/usr/bin/env bash
# chipinfo parts that need no /dev/mem: the help text, the libmpi.so query and
# what the executable exports and links.
# Arguments: see test_lib.sh.
set -u
. "$(dirname "$0")/test_lib.sh"

# Nothing here may touch /dev/mem or libmpi.so: the help cases run without a
# library and the tool would report a failure if it tried either.
while IFS='|' read -r name args; do
    eval "set -- $args"
    check "help: $name" 0 "$help_text" without_lib "${chipinfo_cmd[@]}" "$@"
done <<'CASES'
--help|--help
-h|-h
other letter case|--CHIP_ID
prefix of an option|--chip
option with a suffix|--mpp_version_x
empty argument|''
two options|--chip_id --isp_build
valid option with an extra argument|--mpp_version extra
three arguments|-a -b -c
CASES

check "stand-in library" 0 "$standin_text
" with_lib "$standin_dir" "${chipinfo_cmd[@]}" --mpp_version
check "library without HI_MPI_SYS_GetVersion" 1 "Can't find HI_MPI_SYS_GetVersion in libmpi.so
" with_lib "$no_symbol_dir" "${chipinfo_cmd[@]}" --mpp_version
# The record is copied up to 63 characters when the library leaves no NUL.
check "record without NUL" 0 "012345678901234567890123456789012345678901234567890123456789012
" with_lib "$no_nul_dir" "${chipinfo_cmd[@]}" --mpp_version
# Opened with immediate binding and global scope, and closed again before the
# value is printed.
check "library with an unresolved reference" 1 "Can't find libmpi.so
" with_lib "$unresolved_dir" "${chipinfo_cmd[@]}" --mpp_version
check "library scope and unloading" 0 "unloaded
global
" with_lib "$probe_dir" "${chipinfo_cmd[@]}" --mpp_version
if system_has_libmpi; then
    echo "note: this system has a libmpi.so of its own; the no-library case is not run"
else
    check "no library on the path" 1 "Can't find libmpi.so
" without_lib "${chipinfo_cmd[@]}" --mpp_version
fi

# The do-nothing functions must be defined in the executable's own dynamic
# symbol table: loading a library proves nothing for the thread and semaphore
# names, which the C library defines as well. The pointer to the library's
# entry point must not be exported, or the library's own references to its
# function would bind to it.
exported=$(nm -D --defined-only "$chipinfo" | awk '$2 == "T" { print $3 }')
missing=
for sym in HI_VOICE_EncReset HI_VOICE_DecReset HI_VOICE_EncodeFrame HI_VOICE_DecodeFrame \
           HI_UPVQE_Create HI_UPVQE_Destroy HI_UPVQE_GetConfig HI_UPVQE_ReadFrame \
           HI_UPVQE_WriteFrame HI_UPVQE_GetVolume HI_UPVQE_SetVolume \
           HI_DNVQE_Create HI_DNVQE_Destroy HI_DNVQE_GetConfig HI_DNVQE_ReadFrame \
           HI_DNVQE_WriteFrame pthread_create pthread_join \
           sem_init sem_destroy sem_wait sem_trywait sem_post sem_getvalue; do
    grep -qx "$sym" <<<"$exported" || missing+=" $sym"
done
[ -z "$missing" ] && pass || fail "exported functions" "not exported:$missing"
if nm -D --defined-only "$chipinfo" | grep -qw HI_MPI_SYS_GetVersion; then
    fail "exported functions" "HI_MPI_SYS_GetVersion is exported by the executable"
else
    pass
fi

# Only the C library, the dynamic loader and libgcc_s may be needed.
needed=$(readelf -d "$chipinfo" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
unwanted=$(grep -Ev '^(libc|libdl|libgcc_s|ld-linux.*|ld-.*)\.so' <<<"$needed")
if grep -q '^libc\.so' <<<"$needed" && [ -z "$unwanted" ]; then
    pass
else
    fail "needed libraries" "$(echo $needed)"
fi

finish
