# What the board checks read of an ELF file, with the tools of the caller's
# toolchain in $nm and $readelf. Symbol versions (@GLIBC_2.4) are cut off.
# Source it.

# elf_is_program <file>: an executable or a shared object.
elf_is_program() {
    local header
    header=$("$readelf" -h "$1" 2>&1) && grep -q 'Type: *\(EXEC\|DYN\)' <<<"$header"
}

# elf_needed <file>: its NEEDED libraries, one a line.
elf_needed() { "$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'; }

# elf_find_lib <name> <dir>...: the first dir/name that exists; false when none.
elf_find_lib() {
    local name=$1 dir
    shift
    for dir in "$@"; do
        [ -e "$dir/$name" ] && { echo "$dir/$name"; return 0; }
    done
    return 1
}

# elf_exports <library>: the dynamic symbols it defines, one a line.
elf_exports() { "$nm" -D --defined-only "$1" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }'; }

# elf_imports <file>: the dynamic symbols it needs, sorted, each once.
elf_imports() { "$nm" -D --undefined-only "$1" | awk '{ sub(/@.*/, "", $NF); print $NF }' | sort -u; }

# elf_for_each_program <tool> <check> <program>...: runs "<check> <program>
# <its basename>" on each ELF program and names each other file as
# "<tool>: FAIL <file>: not an ELF program". The check runs as a plain command,
# so the caller's set -e still ends the script when one of its steps fails; it
# marks a program it refuses by setting elf_refused=1 and returns 0, so that
# the programs after it are checked too. Returns 1 when a file was refused.
elf_for_each_program() {
    local tool=$1 check=$2 prog
    shift 2
    elf_refused=0
    for prog in "$@"; do
        if elf_is_program "$prog"; then
            "$check" "$prog" "$(basename "$prog")"
        else
            echo "$tool: FAIL $prog: not an ELF program"
            elf_refused=1
        fi
    done
    return "$elf_refused"
}
