// Lets atheris's libFuzzer collect Python coverage while g++'s sanitizer
// runtimes are preloaded. libasan and libubsan define the coverage entry
// points (weakly, but the dynamic linker takes the first definition), so
// they would swallow the counters atheris registers. Preloaded ahead of them,
// this library hands those calls to libFuzzer's own functions in atheris's
// core module.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void *libfuzzer;

static int find_libfuzzer(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    (void)data;
    if (!strstr(info->dlpi_name, "atheris/core_with_libfuzzer")) return 0;
    libfuzzer = dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD);
    return 1;
}

static void *libfuzzer_function(const char *name) {
    if (!libfuzzer) dl_iterate_phdr(find_libfuzzer, NULL);
    void *function = libfuzzer ? dlsym(libfuzzer, name) : NULL;
    if (!function) {
        fprintf(stderr, "coverage_shim: atheris's libFuzzer has no %s\n", name);
        abort();
    }
    return function;
}

#define FORWARD(name, params, args)                                          \
    void name params {                                                       \
        static void(*function) params;                                       \
        if (!function) function = (void(*) params)libfuzzer_function(#name); \
        function args;                                                       \
    }

FORWARD(__sanitizer_cov_8bit_counters_init, (uint8_t *start, uint8_t *stop), (start, stop))
FORWARD(__sanitizer_cov_pcs_init, (const uintptr_t *start, const uintptr_t *stop), (start, stop))
FORWARD(__sanitizer_cov_trace_cmp8, (uint64_t a, uint64_t b), (a, b))
FORWARD(__sanitizer_cov_trace_const_cmp8, (uint64_t a, uint64_t b), (a, b))
