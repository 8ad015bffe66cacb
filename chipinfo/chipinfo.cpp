// chipinfo: names the system-on-chip and its media software.
//
// It reads the system-identification registers of the system controller and
// the ISP version register straight from physical memory through /dev/mem,
// and asks the media platform library libmpi.so for its version text. Without
// an argument it prints three labelled lines; with one option, one bare value.
// Every message, failures included, goes to standard output.
//
// The program must run on a board that has no C++ library: it is compiled
// without exceptions and RTTI and linked as C, so nothing here may use the
// C++ library.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// System controller block; the SCSYSIDn offsets are relative to its start.
static const off_t SC_CTRL_BASE = 0x20050000;
static const size_t SC_CTRL_SIZE = 0x1070;
static const size_t SCSYSID0 = 0xEE0;
static const size_t SCSYSID1 = 0xEE4;
static const size_t SCSYSID2 = 0xEE8;
static const size_t SCSYSID3 = 0xEEC;

// ISP window; only its version register is read.
static const off_t ISP_BASE = 0x20580000;
static const size_t ISP_MAP_SIZE = 0x20084;
static const size_t ISP_VERSION_REG = 0x20080;

static const char MEM_DEVICE[] = "/dev/mem";

static char system_id[128];
static char chip_id[128];
static uint32_t isp_register;
static char isp_version[128];
static char isp_build_number[128];
static char isp_sequence_number[128];
static char mpp_version[128];

// The library writes a NUL-terminated text into the 64-byte record whose
// address it is given; its result is a status code that the tool ignores.
typedef int (*mpi_get_version_t)(char *record);
static mpi_get_version_t HI_MPI_SYS_GetVersion;

// Both mappings stay in place until the process ends.
static const volatile uint8_t *sc_ctrl_map;
static const volatile uint8_t *isp_version_map;

static void Help(void)
{
    puts("    available options:");
    puts("        --system_id");
    puts("        --chip_id");
    puts("        --isp_register");
    puts("        --isp_version");
    puts("        --isp_build");
    puts("        --isp_sequence_number");
    puts("        --mpp_version");
    puts("        --help");
}

// Chip model name of the code in bits 31..24 of SCSYSID0.
static void chip_model_name(unsigned code, char *out, size_t size)
{
    static const char *const models[] = { NULL, "hi3516cv200", "hi3518ev200", "hi3518ev201" };

    if (code < sizeof models / sizeof models[0] && models[code])
        snprintf(out, size, "%s", models[code]);
    else
        snprintf(out, size, "reserved value %d", (int)code);
}

static void print_map_error(const char *map_name, const void *map, int err)
{
    printf("%s mmap error %d\n", map_name, (int)(intptr_t)map);
    printf("Error: %s (%d)\n", strerror(err), err);
}

// Opens the memory device for one mapping; prints the failure itself.
static int open_mem(int access)
{
    int fd = open(MEM_DEVICE, access | O_SYNC);
    if (fd < 0)
        puts("can't open /dev/mem ");
    return fd;
}

static uint32_t read32(const volatile uint8_t *map, size_t offset)
{
    return *(const volatile uint32_t *)(map + offset);
}

static int get_chip_id(void)
{
    int fd = open_mem(O_RDWR);
    if (fd < 0)
        return 1;
    void *map = mmap(NULL, SC_CTRL_SIZE, PROT_READ, MAP_SHARED, fd, SC_CTRL_BASE);
    if (map == MAP_FAILED) {
        print_map_error("sc_ctrl_map", map, errno);
        close(fd);
        return 1;
    }
    close(fd);
    sc_ctrl_map = (const volatile uint8_t *)map;

    // Only the low byte of each register belongs to the id. The registers
    // are little-endian, so that byte sits at the register's own address.
    uint32_t id = (uint32_t)sc_ctrl_map[SCSYSID0]
                | (uint32_t)sc_ctrl_map[SCSYSID1] << 8
                | (uint32_t)sc_ctrl_map[SCSYSID2] << 16
                | (uint32_t)sc_ctrl_map[SCSYSID3] << 24;
    snprintf(system_id, sizeof system_id, "%x", id);

    chip_model_name(read32(sc_ctrl_map, SCSYSID0) >> 24, chip_id, sizeof chip_id);
    return 0;
}

static int get_isp_version(void)
{
    int fd = open_mem(O_RDONLY);
    if (fd < 0)
        return 1;
    void *map = mmap(NULL, ISP_MAP_SIZE, PROT_READ, MAP_PRIVATE, fd, ISP_BASE);
    int err = errno;  // close may overwrite it
    close(fd);
    if (map == MAP_FAILED) {
        print_map_error("isp_version_map", map, err);
        return 1;
    }
    isp_version_map = (const volatile uint8_t *)map;

    isp_register = read32(isp_version_map, ISP_VERSION_REG);
    snprintf(isp_version, sizeof isp_version, "V%u", (isp_register >> 20) * 100);
    snprintf(isp_build_number, sizeof isp_build_number, "B%02u", (isp_register >> 16) & 0xF);
    snprintf(isp_sequence_number, sizeof isp_sequence_number, "%u", isp_register & 0xFFFF);
    return 0;
}

static int get_mpp_version(void)
{
    // RTLD_NOW and RTLD_GLOBAL: the library's references to the names this
    // program exports (see mpi_exports.cpp) are bound while it loads.
    void *lib = dlopen("libmpi.so", RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
        puts("Can't find libmpi.so");
        return 1;
    }
    HI_MPI_SYS_GetVersion = reinterpret_cast<mpi_get_version_t>(dlsym(lib, "HI_MPI_SYS_GetVersion"));
    if (!HI_MPI_SYS_GetVersion) {
        puts("Can't find HI_MPI_SYS_GetVersion in libmpi.so");
        dlclose(lib);
        return 1;
    }

    // Zeroed so that a library that writes nothing yields an empty text; the
    // copy is bounded in case it leaves the record without a NUL.
    char record[64] = { 0 };
    (void)HI_MPI_SYS_GetVersion(record);  // a failed query shows as whatever text it left
    size_t len = strnlen(record, sizeof record - 1);
    memcpy(mpp_version, record, len);
    mpp_version[len] = '\0';

    dlclose(lib);
    return 0;
}

struct option_t {
    const char *name;
    int (*reader)(void);
    const char *value;  // text printed on success; NULL for isp_register, printed in hex
};

static const option_t options[] = {
    { "--system_id",           get_chip_id,     system_id },
    { "--chip_id",             get_chip_id,     chip_id },
    { "--isp_register",        get_isp_version, NULL },
    { "--isp_version",         get_isp_version, isp_version },
    { "--isp_build",           get_isp_version, isp_build_number },
    { "--isp_sequence_number", get_isp_version, isp_sequence_number },
    { "--mpp_version",         get_mpp_version, mpp_version },
};

static int print_all(void)
{
    if (get_chip_id())
        return 1;
    printf("System id: %s    SCSYSID0 chip_id: %s\n", system_id, chip_id);
    if (get_isp_version())
        return 1;
    printf("ISP register: 0x%08X    isp version: %s    isp build: %s    isp sequence number: %s\n",
           isp_register, isp_version, isp_build_number, isp_sequence_number);
    if (get_mpp_version())
        return 1;
    printf("MPP version: %s\n", mpp_version);
    return 0;
}

// --help needs no entry of its own: like every argument that names no
// option, it gets the help text.
static int print_one(const char *arg)
{
    for (const option_t &opt : options) {
        if (strcmp(arg, opt.name) != 0)
            continue;
        if (opt.reader())
            return 1;
        if (opt.value)
            puts(opt.value);
        else
            printf("0x%08X\n", isp_register);
        return 0;
    }
    Help();
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 1)
        return print_all();
    if (argc == 2)
        return print_one(argv[1]);
    Help();
    return 0;
}
