/*
 * Opens a source together with its attributes and copies between open files through memory, using
 * only the per-system calls, so both platforms share it.
 */
#include "file_operations.h"

#include <vector>

namespace file_layer {

namespace fs = std::filesystem;

result<source_file> open_source(const fs::path &name) {
    return with_attributes(open_for_reading(name), name);
}

result<source_file> with_attributes(result<file> opened, const fs::path &name) {
    if (!opened)
        return result<source_file>::failure(opened.error());
    auto attributes = attributes_of(opened.value(), name);
    if (!attributes)
        return result<source_file>::failure(attributes.error());
    // Moved only now, since the attributes are read through this handle; on the failures above,
    // `opened` still owns and closes it.
    return source_file{std::move(opened.value()), attributes.value()};
}

status copy_through_buffer(const file &from, const file &to, const fs::path &from_name,
                           const fs::path &to_name) {
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (std::uint64_t offset = 0;;) {
        auto got = read_at(from, offset, buffer, from_name);
        if (!got)
            return status::failure(got.error());
        // read_at stops short only at the end, so 0 means done: 2.5 MiB takes reads at 0, 1, 2 and
        // 2.5 MiB.
        if (got.value() == 0)
            return ok();
        // Only the bytes just read: after a short last read, the buffer's tail still holds the
        // previous round's data.
        if (auto written = write_at(to, offset, std::span(buffer).first(got.value()), to_name);
            !written)
            return written;
        offset += got.value();
    }
}

} // namespace file_layer
