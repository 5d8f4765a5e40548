#pragma once

// Replacing a file safely: the copy is built in a temporary file beside its final name and put in
// place in one step, or not at all, even when this process is killed meanwhile. The hidden
// temporary file can still stay behind: after a power cut; on POSIX, after a kill of a named
// file's guardian itself; on Windows, after any kill before the rename, until the next conversion
// into the folder removes it.
// safe_replacement_posix.cpp serves Linux and macOS, safe_replacement_windows.cpp Windows.

#include "file_operations.h"
#include "identity.h"

#include <optional>
#include <string>

namespace file_layer {

/// A file created next to its final name that disappears unless `commit` puts it in place. On
/// Linux and macOS even when the process is killed meanwhile; on Windows a kill leaves it hidden
/// until the next conversion into its folder removes it.
class temporary_file {
public:
    /// Creates the file in the folder of `destination`; on POSIX, of the file that `destination`
    /// leads to when it is a symbolic link, so that the link stays and its target gets the copy.
    static result<temporary_file> create_beside(const std::filesystem::path &destination);
    temporary_file(temporary_file &&) noexcept = default;
    temporary_file &operator=(temporary_file &&) = delete;
    ~temporary_file();

    const file &handle() const { return handle_; }

    /// Gives the copy the source's times (its modification time only with `keep_mtime`) and keeps
    /// its permissions for the commit, which gives them as the copy takes its name: on POSIX the
    /// temporary file is its owner's alone until then; on Windows the hidden file stays writable,
    /// so that the sweep of leftovers, which spares read-only files, can remove it after a kill.
    status take_attributes(const source_attributes &attributes, bool keep_mtime,
                           const std::filesystem::path &name);

    /// Syncs the file, puts it in place of `destination` in one step, and confirms that the name
    /// then opens this very file, at the size it had when it was read back; returns what it is
    /// there. A failure after that step says that the copy stands under the chosen name but may
    /// not be on disk yet. Nothing is deleted once the rename or link has been tried: a call
    /// reported as failed may have done its work (a server that lost its answer). Every failure
    /// from here on says whether a file stood under the chosen name.
    result<file_identity_and_size> commit(const std::filesystem::path &destination);

private:
    /// Set in a moved-from object, so that only one destructor removes the file.
    struct done_flag {
        bool value = false;
        done_flag() = default;
        done_flag(done_flag &&other) noexcept
            : value(std::exchange(other.value, true)) {}
        done_flag &operator=(bool set) {
            value = set;
            return *this;
        }
        explicit operator bool() const { return value; }
    };

    temporary_file() = default;
    /// The commit's own system's part: the sync and the step that puts the file in place, and
    /// what the file is then, read from its own handle (FAT may give a renamed file another id).
    result<file_identity_and_size> put_in_place(const std::filesystem::path &destination);
    /// Whether `destination` now opens the very file that was read back (`placed`), at the size
    /// it had then. A system that ignored the request to keep the file, or put another one
    /// there, fails this as a copy that stands under its name without the system's confirmation.
    status confirm_in_place(const std::filesystem::path &destination,
                            const file_identity_and_size &placed) const;
    temporary_file(file handle, std::filesystem::path path)
        : handle_(std::move(handle))
        , path_(std::move(path)) {}
    file handle_;
    /// Its name; empty while it has none (Linux's O_TMPFILE). On POSIX a name in `folder_`.
    std::filesystem::path path_;
    /// Whether a file stood under the chosen name when this was created.
    bool destination_existed_ = false;
    /// `failed` with `destination_existed_`.
    template <class T> result<T> failure(error failed) const {
        failed.destination_existed = destination_existed_;
        return result<T>::failure(std::move(failed));
    }
#ifdef _WIN32
    /// Set as the commit shows the file, with the hidden flag cleared in the same call.
    bool read_only_ = false;
    /// Set just before the first rename: from then on the handle may hold the file under the
    /// chosen name, and nothing marks it for deletion.
    bool rename_tried_ = false;
    result<file_identity_and_size> rename_failed(const std::filesystem::path &destination,
                                                 bool name_changed, unsigned long error);
    status show(const std::filesystem::path &destination);
#endif
#ifndef _WIN32
    /// The folder of the file it replaces (the destination, or where the destination's links
    /// lead), held open from the start: every later step names files relative to it, and it is
    /// synced after the commit so that the new name survives a crash.
    file folder_;
    /// The name in `folder_` that the copy takes.
    std::string name_;
    /// A child process, in a session of its own, that removes a named file of ours if this
    /// process dies first: the end of `channel` without a word tells it to. Nothing here waits
    /// for it.
    struct guardian {
        file channel;
        /// Starts the child, which removes names in `folder`; false, with errno set, when it
        /// cannot.
        bool start(const file &folder);
        bool started() const { return channel.is_open(); }
        /// Tells the child that the file `created` now has the name `name` in the folder, so
        /// that it removes that file, and no other, if this process dies first.
        bool tell_created(const std::string &name, const file &created) const;
        /// Tells the child one thing: 'K' when there is nothing for it to remove.
        bool tell(const std::string &message) const;
    };
    guardian guardian_;
    /// The named file opened a second time as it is created, and locked, until this ends: the
    /// commit closes the first descriptor before its rename, and gives the times again through
    /// this one after it.
    file held_;
    status commit_named(const std::filesystem::path &destination);
    status rename_failed(const std::filesystem::path &destination, const file &copy);
    status no_link_planted(const std::filesystem::path &destination) const;
    status permissions_once_in_place(const file &copy, const std::filesystem::path &destination);
    /// The source's bits, given once the copy stands under its name.
    std::optional<source_attributes> permissions_;
#ifdef __linux__
    status commit_unnamed(const std::filesystem::path &destination);
#endif
#endif
    done_flag committed_;
};

} // namespace file_layer
