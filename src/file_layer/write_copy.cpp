#include "file_layer/write_copy.h"

#include "file_operations.h"
#include "identity.h"
#include "read_back.h"
#include "safe_replacement.h"

namespace file_layer {

namespace fs = std::filesystem;

namespace {

// Another program still writing the image (a copy in from a stick, a tool saving it) leaves a mix
// of old and new content in the copy, which must not be flashed. Asked once, after the read-back,
// which read the source again: a writer at any moment until then, even one that puts the
// modification time back, shows here, and a difference it caused is not the medium's fault.
status unchanged_since_opened(const source_file &source, const fs::path &source_name) {
    const auto now = attributes_of(source.handle, source_name);
    if (!now)
        return now.error();
    if (changed(source.attributes, now.value()))
        return finding(operation::copy, source_name, reason::source_changed);
    return ok();
}

} // namespace

result<written_copy> write_copy(const source_file &source, const fs::path &source_name,
                                const fs::path &destination, const patch &changes) {
    const file &from = source.handle;
    // A rename onto the source would replace it, so refuse by identity rather than by name:
    // "dir/../a.bin", symbolic and hard links all name the same file.
    const auto same = is_same_file(from, destination);
    if (!same)
        return same.error();
    if (same.value())
        return finding<written_copy>(operation::write, destination, reason::same_as_source);

    auto temporary = temporary_file::create_beside(destination);
    if (!temporary)
        return temporary.error();
    const file &to = temporary.value().handle();
    if (auto copied = copy_contents(from, to, source_name, destination); !copied)
        return copied.error();
    if (!changes.bytes.empty())
        if (auto written = write_at(to, changes.offset, changes.bytes, destination); !written)
            return written.error();

    // A worn or counterfeit stick can store other bytes than it was given, without an error,
    // while every read through the cache shows the right ones: the copy counts only once the
    // medium has returned it whole.
    const auto proof =
        read_back(to, from, source.attributes.size, changes, source_name, destination);
    if (auto unchanged = unchanged_since_opened(source, source_name); !unchanged)
        return unchanged.error();
    if (!proof)
        return proof.error();

    // After the read-back, which moves the copy's access time; an unchanged copy keeps its
    // source's modification time too.
    if (auto applied = temporary.value().take_attributes(source.attributes, changes.bytes.empty(),
                                                         destination);
        !applied)
        return applied.error();
    const auto placed = temporary.value().commit(destination);
    if (!placed)
        return placed.error();
    return written_copy{placed.value(), proof.value()};
}

} // namespace file_layer
