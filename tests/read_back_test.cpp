// The read-back's answer to a medium that returns other bytes than it was given, or fails the read,
// on every platform. Windows' system calls cannot be wrapped as fault_test wraps Linux's (MinGW's
// --wrap misses calls into DLLs), and Wine reads an unbuffered handle through Linux's cache, so
// the medium is this file's own reader of the copy: its medium_reader takes the place of the file
// layer's at link time (the layer's object file that holds it is then never pulled from the
// library), reads the copy through the cache and alters each block as the case says. The
// layer's loop and comparison are the program's own.

#include "error_text.h"
#include "read_back.h"
#include "signature.h"
#include "test_files.h"

#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

namespace {

constexpr qint64 image_size = offset + 70000;
// In the bad byte's column: no byte inverted, or the read itself failing.
constexpr qint64 no_byte = -1;
constexpr qint64 read_fails = -2;

#ifdef _WIN32
// What Windows answers for a sector that cannot be read.
constexpr int read_error = ERROR_CRC;
#else
constexpr int read_error = EIO;
#endif

// Set by each case; what the seam does to the reads of the copy it sees.
std::int64_t invert_at = -1;
int fail_with = 0;
// Where the medium's copy ends instead of where it was written to end, or -1.
std::int64_t ends_at = -1;
int blocks_seen = 0;

// What the medium does to a read of `got` bytes of the copy at `offset`, into `buffer`: 0, or the
// system's code of a failed read.
int as_the_medium_does(std::uint64_t offset, std::span<std::uint8_t> buffer, std::size_t &got) {
    ++blocks_seen;
    if (fail_with != 0)
        return fail_with;
    const auto at = static_cast<std::uint64_t>(invert_at);
    if (invert_at >= 0 && at >= offset && at - offset < got)
        buffer[at - offset] ^= 0xFF;
    if (ends_at >= 0) {
        const auto end = static_cast<std::uint64_t>(ends_at);
        const std::uint64_t read_end = offset + got;
        // Longer: the last read goes on with bytes of its own; shorter: the reads stop there.
        if (end > read_end && got < buffer.size()) {
            const auto more = static_cast<std::size_t>(
                std::min<std::uint64_t>(end - read_end, buffer.size() - got));
            std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(got), more, 0x5A);
            got += more;
        } else if (end < read_end) {
            got = end > offset ? static_cast<std::size_t>(end - offset) : 0;
        }
    }
    return 0;
}

} // namespace

namespace file_layer {

struct medium_reader::state {
    const file *copy = nullptr;
    std::filesystem::path destination;
    // The read asked for last, made when it is waited for.
    std::uint64_t offset = 0;
    std::span<std::uint8_t> buffer;
};

result<medium_reader> medium_reader::open(const file &copy,
                                          const std::filesystem::path &destination) {
    auto s = std::make_unique<state>();
    s->copy = &copy;
    s->destination = destination;
    return medium_reader(std::move(s));
}

medium_reader::medium_reader(std::unique_ptr<state> s)
    : state_(std::move(s)) {}
medium_reader::medium_reader(medium_reader &&) noexcept = default;
medium_reader::~medium_reader() = default;

void medium_reader::make_present(std::span<std::uint8_t> buffer) {
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
}

void medium_reader::start(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    state_->offset = offset;
    state_->buffer = buffer;
}

result<std::size_t> medium_reader::wait() {
    const std::uint64_t offset = state_->offset;
    const std::span<std::uint8_t> buffer = state_->buffer;
    auto got = read_at(*state_->copy, offset, buffer, state_->destination);
    if (!got)
        return got;
    if (const int error = as_the_medium_does(offset, buffer, got.value()); error != 0)
        return file_layer::error{operation::read_back, state_->destination, reason::system,
                                 system_code(error)};
    return got;
}

// As through the cache: a short read is followed by another, which finds the end.
bool medium_reader::short_read_is_the_end() const {
    return false;
}

reach medium_reader::reached() const {
    return reach::cache_only;
}

} // namespace file_layer

class read_back_test : public QObject {
    Q_OBJECT

private slots:
    void init();
    void fault_data();
    void fault();
};

void read_back_test::init() {
    invert_at = -1;
    fail_with = 0;
    ends_at = -1;
    blocks_seen = 0;
}

void read_back_test::fault_data() {
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("already_hf");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("bad_byte");
    QTest::addColumn<qint64>("medium_end"); // where the medium's copy ends, or -1: as written
    QTest::addColumn<qint64>("differs_at"); // the first byte reported as different

    // An image larger than one read: the offset counts from the file's start, not the read's.
    const qint64 large = 9 << 20;
    const qint64 as_written = -1;
    QTest::newRow("new name, in a later read")
        << false << false << large << qint64(8 << 20) + 5 << as_written << qint64(8388613);
    QTest::newRow("new name, last byte of a large image")
        << false << false << large << large - 1 << as_written << qint64(9437183);
    // The medium's copy ends too soon, or goes on past the image: the first byte that is not
    // there, or should not be, is where it differs.
    QTest::newRow("new name, large image ends in its second read")
        << false << false << large << no_byte << qint64(8 << 20) + 100 << qint64(8388708);
    QTest::newRow("new name, large image ends where a read does")
        << false << false << large << no_byte << qint64(8 << 20) << qint64(8388608);
    for (const auto &kind : destination_kinds) {
        QTest::addRow("%s, signature's place", kind.name)
            << kind.existing << kind.already_hf << image_size << offset << as_written
            << qint64(106496);
        QTest::addRow("%s, first byte", kind.name) << kind.existing << kind.already_hf << image_size
                                                   << qint64(0) << as_written << qint64(0);
        QTest::addRow("%s, last byte", kind.name) << kind.existing << kind.already_hf << image_size
                                                  << image_size - 1 << as_written << qint64(176495);
        QTest::addRow("%s, one byte short", kind.name)
            << kind.existing << kind.already_hf << image_size << no_byte << image_size - 1
            << qint64(176495);
        QTest::addRow("%s, empty", kind.name)
            << kind.existing << kind.already_hf << image_size << no_byte << qint64(0) << qint64(0);
        QTest::addRow("%s, one byte long", kind.name)
            << kind.existing << kind.already_hf << image_size << no_byte << image_size + 1
            << qint64(176496);
        QTest::addRow("%s, 4096 bytes long", kind.name)
            << kind.existing << kind.already_hf << image_size << no_byte << image_size + 4096
            << qint64(176496);
        QTest::addRow("%s, read error", kind.name) << kind.existing << kind.already_hf << image_size
                                                   << read_fails << as_written << qint64(-1);
    }
}

void read_back_test::fault() {
    QFETCH(bool, existing);
    QFETCH(bool, already_hf);
    QFETCH(qint64, size);
    QFETCH(qint64, bad_byte);
    QFETCH(qint64, medium_end);
    QFETCH(qint64, differs_at);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString source = folder.filePath(QStringLiteral("source.bin"));
    const QString destination = folder.filePath(QStringLiteral("copy.bin"));
    const QByteArray content = image_bytes(size, already_hf ? hf : tv);
    QVERIFY(write_file(source, content));
    if (existing)
        QVERIFY(write_file(destination, previous_content));
    const QStringList before = entries(folder.path());

    invert_at = bad_byte;
    fail_with = bad_byte == read_fails ? read_error : 0;
    ends_at = medium_end;
    const auto converted =
        signature::convert_file(to_path(source), to_path(destination), signature::hf_type);
    QVERIFY2(blocks_seen > 0, "the copy was never read back");
    QVERIFY2(!converted, "the conversion reported success");
    // The failure's fields; its English form only to say what was reported instead.
    const file_layer::error &failed = converted.error();
    QVERIFY2(failed.what == file_layer::operation::read_back &&
                 failed.file == to_path(destination) &&
                 failed.state == file_layer::destination_state::as_before,
             described(failed).c_str());
    if (fail_with != 0)
        QVERIFY2(failed.why == file_layer::reason::system && code_of(failed) == read_error,
                 described(failed).c_str());
    else
        QVERIFY2(failed.why == file_layer::reason::medium_differs &&
                     failed.at == static_cast<std::uint64_t>(differs_at),
                 described(failed).c_str());
    if (existing)
        QCOMPARE(read_file(destination), previous_content);
    else
        QVERIFY(!QFile::exists(destination));
    QCOMPARE(entries(folder.path()), before);
    QCOMPARE(read_file(source), content);
}

QTEST_GUILESS_MAIN(read_back_test)
#include "read_back_test.moc"
