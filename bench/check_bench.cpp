// Reads FILE's signature as the check button does and prints it with its type. The caller times
// the whole process, on a small image and on a large sparse one.

#include "error_text.h"
#include "signature.h"

#include <cstdio>

int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: check_bench FILE\n");
        return 2;
    }
    const auto read = signature::read_signature(argv[1]);
    if (!read) {
        std::fprintf(stderr, "check_bench: %s\n", described(read.error()).c_str());
        return 1;
    }
    const std::string hex = signature::to_hex(read.value());
    const signature::signature_type *type = signature::type_of(hex);
    std::printf("%s %s\n", hex.c_str(), type ? std::string(type->target_type).c_str() : "unknown");
    return 0;
}
