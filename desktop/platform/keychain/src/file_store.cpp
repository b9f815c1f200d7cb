// The keychain as a folder of files, for sessions without a Secret Service.
//
// One file per (keychain, service, account), named by a hash of those texts
// so that no outside text becomes a path component; it holds that pair's
// items of every access group. Files are 0600 in a 0700 folder, replaced
// whole through a temporary file and a rename, and every read-change-write
// holds an exclusive flock on the folder's lock file, across threads and
// processes alike (each call opens its own descriptor).

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "backends.h"

namespace korvane_platform::keychain {
namespace {

// Each record file starts with this text, and decode refuses a file that doesn't. Changing it
// makes the items already stored unreadable.
constexpr std::string_view MAGIC = "korvane keychain 1\n";
constexpr const char* LOCK_FILE = ".lock";

// Closes a descriptor on scope exit.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // The source is left at -1, so a descriptor has one owner and is closed once.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Without this test a self-move would close the descriptor and leave the object holding
        // -1.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// Wipes a buffer that held secret bytes before it is freed.
struct Wiped {
    std::string bytes;
    ~Wiped() {
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
        // about to be freed.
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// One access group's item within a record. The declared destructor suppresses the implicit moves
// and the declared copies and moves suppress the default constructor, so all of them are spelled
// out; without the moves, shifting entries in the vector would copy secret values.
struct Entry {
    std::string access_group;
    Accessible accessible = Accessible::WhenUnlocked;
    Bytes value;
    ~Entry() {
        if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
    }
    Entry() = default;
    Entry(const Entry&) = default;
    Entry(Entry&&) = default;
    Entry& operator=(const Entry&) = default;
    Entry& operator=(Entry&&) = default;
};

// The items of one (keychain, service, account), sorted by access group.
struct Record {
    bool data_protection = false;
    std::string service;
    std::string account;
    std::vector<Entry> entries;
};

// Writes the low byte first whatever the machine's byte order: 258 becomes 02 01 00 00.
// Reader::u32 is the inverse, and the two must change together.
void put_u32(std::string& out, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

// The length goes before the bytes, so a text may hold any byte and needs no terminator: "ab"
// becomes 02 00 00 00 and then the two letters.
void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// A cursor over encoded bytes, where a successful read moves past what it returned. A failed
// text() may already have consumed its length, so the caller has to stop at the first false. Texts
// are views into the input, which must outlive them.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    bool u8(std::uint8_t& out) {
        if (data_.empty()) return false;
        out = static_cast<std::uint8_t>(data_[0]);
        data_.remove_prefix(1);
        return true;
    }
    bool u32(std::uint32_t& out) {
        if (data_.size() < 4) return false;
        out = 0;
        // The cast to uint8_t comes first because char may be signed: a byte of 0x80 would
        // otherwise widen to 0xffffff80 and set the higher bits too.
        for (int i = 0; i < 4; ++i) out |= std::uint32_t(static_cast<std::uint8_t>(data_[i])) << (8 * i);
        data_.remove_prefix(4);
        return true;
    }
    bool text(std::string_view& out) {
        std::uint32_t n = 0;
        // The length comes from the file, so it is checked against what is left: a length of 5
        // with 3 bytes remaining is refused.
        if (!u32(n) || data_.size() < n) return false;
        out = data_.substr(0, n);
        data_.remove_prefix(n);
        return true;
    }
    bool done() const { return data_.empty(); }

private:
    std::string_view data_;
};

// The highest accessibility byte decode accepts, 4 with the present enum. The enum's numeric
// values are what the files hold, so new ones belong at the end, with this constant moved along;
// reordering would change the meaning of stored items.
constexpr std::uint8_t ACCESSIBLE_LAST = static_cast<std::uint8_t>(Accessible::WhenPasscodeSetThisDeviceOnly);

// Layout: magic, keychain byte, service, account, entry count, then group, accessibility byte and
// value for each entry. With service "a", account "b" and one entry of empty group and a 3-byte
// value that is 19 + 1 + 5 + 5 + 4 + 12 = 46 bytes.
void encode(const Record& record, std::string& out) {
    out.append(MAGIC);
    out.push_back(record.data_protection ? 1 : 0);
    put_text(out, record.service);
    put_text(out, record.account);
    put_u32(out, static_cast<std::uint32_t>(record.entries.size()));
    for (const Entry& e : record.entries) {
        put_text(out, e.access_group);
        out.push_back(static_cast<char>(e.accessible));
        put_text(out, std::string_view(reinterpret_cast<const char*>(e.value.data()), e.value.size()));
    }
}

// Reads what encode wrote, in the same order. On false the record may be partly filled, so it must
// not be used.
bool decode(std::string_view data, Record& record) {
    if (data.substr(0, MAGIC.size()) != MAGIC) return false;
    Reader in(data.substr(MAGIC.size()));
    std::uint8_t set = 0;
    std::string_view service, account;
    std::uint32_t count = 0;
    if (!in.u8(set) || set > 1 || !in.text(service) || !in.text(account) || !in.u32(count)) return false;
    record.data_protection = set == 1;
    record.service = service;
    record.account = account;
    record.entries.clear();
    // The count only bounds the loop and reserves nothing, so an overlarge count fails at the
    // first missing entry instead of asking for a huge allocation.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view group, value;
        std::uint8_t accessible = 0;
        if (!in.text(group) || !in.u8(accessible) || accessible > ACCESSIBLE_LAST || !in.text(value)) return false;
        Entry& e = record.entries.emplace_back();
        e.access_group = group;
        e.accessible = static_cast<Accessible>(accessible);
        e.value.assign(value.begin(), value.end());
    }
    // Bytes left after the last entry make the whole record invalid.
    return in.done();
}

std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 0xf]);
    }
    return out;
}

// The file of a (keychain, service, account): a hash, never the texts.
std::string file_name(bool data_protection, std::string_view service, std::string_view account) {
    // This key fixes where an item lives: a change to the prefix, the order or the encoding gives
    // other names, and existing items are no longer found. The length prefixes keep service "ab"
    // with account "c" apart from "a" with "bc".
    std::string key = "korvane keychain item";
    key.push_back(data_protection ? 1 : 0);
    put_text(key, service);
    put_text(key, account);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // 32 digest bytes give 64 hex digits, so a name is 69 characters however long the service and
    // account are.
    return hex(digest, sizeof digest) + ".item";
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Checks only the texts that identify an item; a value may hold any bytes, NUL included.
bool valid(const Query& q) {
    return !has_nul(q.service) && !has_nul(q.account) && !(q.access_group && has_nul(*q.access_group));
}

// `<data folder>/keychain`, with the data folder as every layer finds it.
std::optional<std::filesystem::path> default_folder() {
    std::filesystem::path data;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is ignored and the home folder is used, so the store never
    // depends on the working directory through this variable.
    if (xdg != nullptr && xdg[0] == '/') {
        data = xdg;
    } else {
        const char* home = std::getenv("HOME");
        std::string home_text = home != nullptr ? home : "";
        if (home_text.empty()) {
            // getpwuid_r: the keychain is called from many threads.
            passwd pw{};
            passwd* found = nullptr;
            std::vector<char> buffer(16384);
            if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
                found->pw_dir != nullptr) {
                // Copied here because pw_dir points into buffer, which ends with this block.
                home_text = found->pw_dir;
            }
        }
        if (home_text.empty()) return std::nullopt;
        data = std::filesystem::path(home_text) / ".local" / "share";
    }
    return data / "korvane" / "keychain";
}

// Opens the store's folder, making it (and missing parents) on the way.
// The folder itself must be a directory of ours, not a link; it is kept 0700.
tl::expected<Fd, Status> open_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // The error is not looked at here: if a parent is still missing, the mkdir below fails and
    // reports it.
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(errSecIO);
    // From here on the checks and the callers' file operations go through this descriptor, not the
    // path, so they all concern the same directory even if the path is renamed meanwhile.
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return tl::unexpected(errSecIO);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return tl::unexpected(errSecIO);
    // The mask takes in the setuid, setgid and sticky bits too. A folder found as 0755 is
    // tightened to 0700, and failing to do so fails the call.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return tl::unexpected(errSecIO);
    return fd;
}

// Holds the folder's lock for as long as it lives.
tl::expected<Fd, Status> lock_folder(int dir, int how) {
    Fd fd(::openat(dir, LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return tl::unexpected(errSecIO);
    // Waits until the lock is free; a signal that interrupts the wait only starts it again.
    while (::flock(fd.get(), how) != 0) {
        if (errno != EINTR) return tl::unexpected(errSecIO);
    }
    return fd;
}

// Reads one record; an absent file is an empty record.
Status read_record(int dir, const std::string& name, const Query& q, Record& record) {
    // Filled from the query first, so that an add to an absent file writes a record with the right
    // keychain, service and account.
    record = Record{q.use_data_protection_keychain, q.service, q.account, {}};
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? errSecSuccess : errSecIO;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return errSecIO;
    Wiped data;
    data.bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.bytes.size()) {
        ssize_t n = ::read(fd.get(), data.bytes.data() + got, data.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before the size fstat gave, which is an error, not a shorter
        // record.
        if (n <= 0) return errSecIO;
        got += static_cast<std::size_t>(n);
    }
    Record stored;
    // The stored texts must match the query as well, so a file lying under another item's name is
    // refused and not served. Decoding into a separate record keeps a half-read one from the
    // caller.
    if (!decode(data.bytes, stored) || stored.data_protection != q.use_data_protection_keychain ||
        stored.service != q.service || stored.account != q.account) {
        return errSecDecode;
    }
    record = std::move(stored);
    return errSecSuccess;
}

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    // write may take only part of the data, so the loop goes on from where it stopped.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces a record whole: a temporary file, synced, renamed over the old.
// A record without items leaves no file.
Status write_record(int dir, const std::string& name, const Record& record) {
    if (record.entries.empty()) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errSecIO;
        ::fsync(dir);
        return errSecSuccess;
    }
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) return errSecInternalComponent;
    // The temporary file is in the same directory as the target, which lets the rename replace it
    // in one step: a reader sees the old record or the new one, never a part.
    const std::string temp = ".tmp-" + hex(random, sizeof random);
    Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return errSecIO;
    Wiped data;
    encode(record, data.bytes);
    // Synced before the rename, so that after a crash the item's name does not point at contents
    // that never reached the disk.
    bool ok = write_all(fd.get(), data.bytes) && ::fsync(fd.get()) == 0;
    fd = Fd();
    if (!ok || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        return errSecIO;
    }
    ::fsync(dir);
    return errSecSuccess;
}

// No group in the query matches every entry, while an empty string matches only the entry whose
// group is empty.
bool group_matches(const Query& q, const Entry& e) { return !q.access_group || *q.access_group == e.access_group; }

class FileStore final : public Keychain {
public:
    explicit FileStore(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

    tl::expected<Bytes, Status> copy_matching(const Query& query) override {
        auto item = copy_attributes(query);
        if (!item) return tl::unexpected(item.error());
        // Moved out of the local item, which saves another copy of the value.
        return std::move(item->value);
    }

    tl::expected<Item, Status> copy_attributes(const Query& query) override {
        if (!valid(query)) return tl::unexpected(errSecParam);
        Item found;
        // A shared lock lets readers run side by side. The callback leaves its change flag alone,
        // so nothing is written back.
        Status status = with_record(query, LOCK_SH, [&](Record& record, bool&) {
            for (const Entry& e : record.entries) {
                if (!group_matches(query, e)) continue;
                found = Item{record.service, record.account, e.access_group, record.data_protection, e.accessible,
                             e.value};
                return errSecSuccess;
            }
            return errSecItemNotFound;
        });
        if (status != errSecSuccess) return tl::unexpected(status);
        return found;
    }

    Status add(const Item& item) override {
        Query query{item.service, item.account, item.access_group, item.use_data_protection_keychain};
        if (!valid(query)) return errSecParam;
        return with_record(query, LOCK_EX, [&](Record& record, bool& changed) {
            // Finds the first group not below the new one, which is either the duplicate or the
            // place to insert. Adding "b" to "a" and "c" stops at "c" and gives a, b, c; this
            // order decides which item a query without a group returns.
            auto at = std::find_if(record.entries.begin(), record.entries.end(),
                                   [&](const Entry& e) { return e.access_group >= item.access_group; });
            if (at != record.entries.end() && at->access_group == item.access_group) return errSecDuplicateItem;
            Entry entry;
            entry.access_group = item.access_group;
            entry.accessible = item.accessible.value_or(Accessible::WhenUnlocked);
            entry.value = item.value;
            record.entries.insert(at, std::move(entry));
            changed = true;
            return errSecSuccess;
        });
    }

    Status update(const Query& query, const Changes& changes) override {
        if (!valid(query) || (!changes.value && !changes.accessible)) return errSecParam;
        return with_record(query, LOCK_EX, [&](Record& record, bool& changed) {
            for (Entry& e : record.entries) {
                if (!group_matches(query, e)) continue;
                if (changes.value) e.value = *changes.value;
                if (changes.accessible) e.accessible = *changes.accessible;
                // Set for a match even when the new value equals the old, since it also tells
                // found from not found below.
                changed = true;
            }
            return changed ? errSecSuccess : errSecItemNotFound;
        });
    }

    Status delete_(const Query& query) override {
        if (!valid(query)) return errSecParam;
        return with_record(query, LOCK_EX, [&](Record& record, bool& changed) {
            auto kept = std::remove_if(record.entries.begin(), record.entries.end(),
                                       [&](const Entry& e) { return group_matches(query, e); });
            // Compared before the erase, which invalidates the iterator. When the last entry goes,
            // write_record removes the file.
            changed = kept != record.entries.end();
            record.entries.erase(kept, record.entries.end());
            return changed ? errSecSuccess : errSecItemNotFound;
        });
    }

private:
    // Runs `change` on the query's record under the folder's lock and writes
    // the record back when it reports a change and succeeds.
    template <typename Change>
    Status with_record(const Query& query, int how, Change change) {
        std::optional<std::filesystem::path> folder = folder_ ? folder_ : default_folder();
        // This status counts as a miss in EitherKeychain, which then asks the other store; the
        // errSecIO of a folder that can't be opened does not.
        if (!folder) return errSecNotAvailable;
        auto dir = open_folder(*folder);
        if (!dir) return dir.error();
        auto lock = lock_folder(dir->get(), how);
        if (!lock) return lock.error();
        const std::string name = file_name(query.use_data_protection_keychain, query.service, query.account);
        Record record;
        if (Status s = read_record(dir->get(), name, query, record); s != errSecSuccess) return s;
        bool changed = false;
        Status status = change(record, changed);
        // A failed or unchanged call returns before the write, leaving the file as it was.
        if (status != errSecSuccess || !changed) return status;
        return write_record(dir->get(), name, record);
    }

    std::optional<std::filesystem::path> folder_;
};

}  // namespace

std::unique_ptr<Keychain> make_file_store(std::optional<std::filesystem::path> folder) {
    return std::make_unique<FileStore>(std::move(folder));
}

}  // namespace korvane_platform::keychain
