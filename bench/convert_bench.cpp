// Converts SRC into DST with the program's own conversion, the call the convert button makes once
// the save dialog has returned DST. The caller times the whole process.

#include "error_text.h"
#include "signature.h"

#include <cstdio>
#include <string_view>

int main(int argc, char *argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: convert_bench SRC DST TV|HF\n");
        return 2;
    }
    const std::string_view type = argv[3];
    if (type != signature::tv_type.target_type && type != signature::hf_type.target_type) {
        std::fprintf(stderr, "convert_bench: type must be TV or HF\n");
        return 2;
    }
    const auto &target =
        type == signature::tv_type.target_type ? signature::tv_type : signature::hf_type;
    const auto converted = signature::convert_file(argv[1], argv[2], target);
    if (!converted) {
        std::fprintf(stderr, "convert_bench: %s\n", described(converted.error()).c_str());
        return 1;
    }
    return 0;
}
