#include "nexus/h5_file_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "nexus/h5_handles.h"

namespace harvo::h5 {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian unsigned number of `width` bytes (at most 8).
std::uint64_t decode(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// The stored bytes of an open file, read through the library's own
// descriptor, with the sizes of the file's addresses and lengths. Addresses
// are relative to the file's base (after any user block). The file must stay
// open while this is used. Bytes are read a page at a time and the pages
// kept, since the checks of one file look at the same headers again and again.
class FileBytes {
  public:
    explicit FileBytes(hid_t file) {
        const PropList fapl(H5Fget_access_plist(file));
        if (!fapl || H5Pget_driver(fapl.id()) != H5FD_SEC2) return;
        void* handle = nullptr;
        if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) return;
        fd_ = *static_cast<int*>(handle);
        const PropList fcpl(H5Fget_create_plist(file));
        std::size_t addr_size = 0, len_size = 0;
        hsize_t user_block = 0;
        if (!fcpl || H5Pget_sizes(fcpl.id(), &addr_size, &len_size) < 0 || H5Pget_userblock(fcpl.id(), &user_block) < 0)
            return;
        if (addr_size < 2 || addr_size > 8 || len_size < 2 || len_size > 8) return;
        struct stat st {};
        if (fstat(fd_, &st) != 0 || st.st_size < 0) return;
        addr_size_ = addr_size;
        len_size_ = len_size;
        base_ = user_block;
        size_ = static_cast<std::uint64_t>(st.st_size);
        ok_ = base_ <= size_;
    }

    bool ok() const { return ok_; }
    std::uint64_t base() const { return base_; }
    std::size_t addr_size() const { return addr_size_; }
    std::size_t len_size() const { return len_size_; }
    // Whether the n bytes at relative address addr lie in the file.
    bool holds(std::uint64_t addr, std::uint64_t n) const {
        const std::uint64_t room = size_ - base_;
        return addr <= room && n <= room - addr;
    }
    // The n bytes at relative address addr; nullopt when they are not all in the file.
    std::optional<Bytes> read(std::uint64_t addr, std::size_t n) const {
        if (!ok_ || !holds(addr, n)) return std::nullopt;
        Bytes out(n);
        std::uint64_t at = base_ + addr;  // absolute offset
        for (std::size_t done = 0; done < n;) {
            const Bytes* page = page_of(at / kPageSize);
            const std::uint64_t in_page = at % kPageSize;
            if (!page || in_page >= page->size()) return std::nullopt;
            const std::size_t take = std::min<std::size_t>(n - done, page->size() - in_page);
            std::memcpy(out.data() + done, page->data() + in_page, take);
            done += take;
            at += take;
        }
        return out;
    }

  private:
    static constexpr std::uint64_t kPageSize = 4096;
    static constexpr std::size_t kMostPages = 256;  // 1 MiB of a file kept at most

    // The page of that number, as far as the file goes; nullptr when it cannot be read.
    const Bytes* page_of(std::uint64_t number) const {
        if (const auto found = pages_.find(number); found != pages_.end()) return &found->second;
        if (pages_.size() >= kMostPages) pages_.clear();
        const std::uint64_t start = number * kPageSize;
        if (start >= size_) return nullptr;
        Bytes page(static_cast<std::size_t>(std::min(kPageSize, size_ - start)));
        std::size_t done = 0;
        while (done < page.size()) {
            const ssize_t got = pread(fd_, page.data() + done, page.size() - done, static_cast<off_t>(start + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return nullptr;
            done += static_cast<std::size_t>(got);
        }
        return &pages_.emplace(number, std::move(page)).first->second;
    }

    int fd_ = -1;
    std::size_t addr_size_ = 0, len_size_ = 0;
    std::uint64_t base_ = 0, size_ = 0;
    bool ok_ = false;
    mutable std::map<std::uint64_t, Bytes> pages_;
};

// ---------------------------------------------------------------- local heaps

constexpr std::uint64_t kFreeListEnd = 1;  // the library's mark for the end of a free list

// Whether the local heap at heap_addr has its data segment in the file and a
// free list that ends. A heap the library refuses on its own (wrong
// signature, a block outside the segment) passes: it reports those itself.
bool local_heap_sound(const FileBytes& fb, std::uint64_t heap_addr) {
    const std::size_t len = fb.len_size(), addr = fb.addr_size();
    const auto prefix = fb.read(heap_addr, 8 + 2 * len + addr);
    if (!prefix || std::memcmp(prefix->data(), "HEAP", 4) != 0) return true;
    const std::uint64_t data_size = decode(prefix->data() + 8, len);
    std::uint64_t block = decode(prefix->data() + 8 + len, len);
    const std::uint64_t data_addr = decode(prefix->data() + 8 + 2 * len, addr);
    // The library makes room for the whole segment before it finds it is not in the file.
    if (!fb.holds(data_addr, data_size)) return false;
    // Free blocks do not overlap and each holds two lengths: the next block and its own size.
    const std::uint64_t most_blocks = data_size / (2 * len);
    for (std::uint64_t count = 0; block != kFreeListEnd; ++count) {
        if (block >= data_size) return true;
        if (count >= most_blocks) return false;
        const auto next = fb.read(data_addr + block, len);
        if (!next) return true;
        block = decode(next->data(), len);
        if (block == 0) return true;
    }
    return true;
}

// ------------------------------------------------------------ object headers

constexpr unsigned kDatatypeMessage = 0x03;
constexpr unsigned kContinuationMessage = 0x10;
constexpr unsigned kSymbolTableMessage = 0x11;
constexpr unsigned kSharedMessageFlag = 0x02;

struct Message {
    std::uint64_t body;  // address of the message's data
    unsigned flags;
};

// The first message of this type in the version-1 object header at
// `header`, following continuation chunks; nullopt for any other header
// version, or when there is no such message.
std::optional<Message> find_message(const FileBytes& fb, std::uint64_t header, unsigned wanted) {
    const std::size_t len = fb.len_size(), addr = fb.addr_size();
    const auto prefix = fb.read(header, 16);
    if (!prefix || (*prefix)[0] != 1) return std::nullopt;
    const std::uint64_t messages = decode(prefix->data() + 2, 2);
    struct Chunk {
        std::uint64_t start, size;
    };
    std::vector<Chunk> chunks{{header + 16, decode(prefix->data() + 8, 4)}};
    std::uint64_t seen = 0;
    // Every message counts towards the header's total, so a chain of
    // continuations cannot be followed for longer than that.
    for (std::size_t c = 0; c < chunks.size() && seen < messages; ++c) {
        std::uint64_t pos = chunks[c].start;
        const std::uint64_t end = chunks[c].start + chunks[c].size;
        if (end < pos) return std::nullopt;
        while (seen < messages && end - pos >= 8) {
            const auto head = fb.read(pos, 8);
            if (!head) return std::nullopt;
            const std::uint64_t type = decode(head->data(), 2), size = decode(head->data() + 2, 2);
            ++seen;
            pos += 8;
            if (type == wanted) return Message{pos, (*head)[4]};
            if (type == kContinuationMessage) {
                const auto body = fb.read(pos, addr + len);
                if (!body) return std::nullopt;
                chunks.push_back({decode(body->data(), addr), decode(body->data() + addr, len)});
            }
            if (size > end - pos) break;
            pos += size;
        }
    }
    return std::nullopt;
}

// The local heap address that the symbol-table message of a group names.
std::optional<std::uint64_t> group_heap_address(const FileBytes& fb, std::uint64_t header) {
    const auto message = find_message(fb, header, kSymbolTableMessage);
    if (!message) return std::nullopt;
    const std::size_t addr = fb.addr_size();
    const auto body = fb.read(message->body, 2 * addr);
    if (!body) return std::nullopt;
    return decode(body->data() + addr, addr);
}

// Datatype classes, as the low four bits of a datatype message's first byte.
enum : unsigned { class_integer = 0, class_float = 1, class_string = 3, class_vlen = 9 };
constexpr unsigned kVlenStringKind = 1;  // low bits of a variable-length type's class fields

// ---------------------------------------------------------------- global heap

constexpr std::uint64_t kCollectionMinSize = 4096;  // the library never makes a smaller collection

std::uint64_t align8(std::uint64_t n) { return (n + 7) / 8 * 8; }

// Sizes of the objects of the global heap collection at addr, by index;
// nullopt when the collection is not laid out as the library lays it out
// (objects tiling it exactly, from its header to its end).
std::optional<std::map<unsigned, std::uint64_t>> collection_objects(const FileBytes& fb, std::uint64_t addr) {
    const std::size_t len = fb.len_size();
    const auto head = fb.read(addr, 8 + len);
    if (!head || std::memcmp(head->data(), "GCOL", 4) != 0 || (*head)[4] != 1) return std::nullopt;
    const std::uint64_t size = decode(head->data() + 8, len);
    if (size < kCollectionMinSize || !fb.holds(addr, size)) return std::nullopt;
    const std::uint64_t object_header = 8 + len;
    std::map<unsigned, std::uint64_t> objects;
    std::uint64_t pos = align8(8 + len);
    while (pos < size) {
        // A tail too short for an object header is free space.
        if (size - pos < object_header) return objects;
        const auto obj = fb.read(addr + pos, object_header);
        if (!obj) return std::nullopt;
        const auto index = static_cast<unsigned>(decode(obj->data(), 2));
        const std::uint64_t obj_size = decode(obj->data() + 8, len);
        std::uint64_t need = obj_size;
        if (index > 0) {
            if (obj_size > size || objects.count(index)) return std::nullopt;
            need = object_header + align8(obj_size);
            objects[index] = obj_size;
        }
        // The free-space object (index 0) counts its own header in its size.
        if (need < object_header || need > size - pos) return std::nullopt;
        pos += need;
    }
    return objects;
}

}  // namespace

struct FileChecks::State {
    explicit State(hid_t f) : file(f), bytes(f) {}
    hid_t file;
    FileBytes bytes;
    std::map<std::string, Way> groups;  // by path, "/" for the root
};

FileChecks::FileChecks(hid_t file) : state_(std::make_unique<State>(file)) {}

FileChecks::~FileChecks() = default;

FileChecks::Way FileChecks::group_state(const std::string& group) {
    if (const auto known = state_->groups.find(group); known != state_->groups.end()) return known->second;
    Way way = Way::sound;
    H5O_info_t info{};
    if (H5Oget_info_by_name2(state_->file, group.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0 ||
        info.type != H5O_TYPE_GROUP) {
        way = Way::missing;
    } else if (state_->bytes.ok()) {
        const auto heap = group_heap_address(state_->bytes, info.addr);
        if (heap && !local_heap_sound(state_->bytes, *heap)) way = Way::damaged;
    }
    state_->groups.emplace(group, way);
    return way;
}

FileChecks::Way FileChecks::way_to(const std::string& path) {
    // The root, then each group named before a '/' of the path (a leading
    // '/' names the root itself).
    Way way = group_state("/");
    for (auto slash = path.find('/', 1); way == Way::sound && slash != std::string::npos;
         slash = path.find('/', slash + 1))
        way = group_state(path.substr(0, slash));
    return way;
}

bool FileChecks::type_is_read(const std::string& path) {
    const FileBytes& fb = state_->bytes;
    if (!fb.ok()) return true;
    H5O_info_t info{};
    if (H5Oget_info_by_name2(state_->file, path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0 ||
        info.type != H5O_TYPE_DATASET)
        return true;  // the open fails on its own
    const auto message = find_message(fb, info.addr, kDatatypeMessage);
    // A type stored elsewhere (a committed type) is left to the library.
    if (!message || (message->flags & kSharedMessageFlag) != 0) return true;
    // Class and class fields, size, then (for a variable-length type) its element type.
    const auto type = fb.read(message->body, 9);
    if (!type) return true;
    const unsigned cls = (*type)[0] & 0x0f;
    if (cls == class_integer || cls == class_float || cls == class_string) return true;
    return cls == class_vlen && ((*type)[1] & 0x0f) == kVlenStringKind && ((*type)[8] & 0x0f) == class_integer;
}

bool string_references_hold(hid_t dataset, hsize_t n) {
    const File file(H5Iget_file_id(dataset));
    if (!file) return true;
    return FileChecks(file.id()).string_references_hold(dataset, n);
}

bool FileChecks::string_references_hold(hid_t dataset, hsize_t n) {
    const FileBytes& fb = state_->bytes;
    if (!fb.ok()) return true;
    const PropList dcpl(H5Dget_create_plist(dataset));
    if (!dcpl || H5Pget_layout(dcpl.id()) != H5D_CONTIGUOUS) return true;
    H5D_space_status_t status{};
    if (H5Dget_space_status(dataset, &status) < 0) return false;
    if (status == H5D_SPACE_STATUS_NOT_ALLOCATED) return true;  // nothing stored, nothing referred to
    const haddr_t offset = H5Dget_offset(dataset);
    if (offset == HADDR_UNDEF) return true;  // stored outside the file

    // Each string: its length (4 bytes), the address of its heap collection, its index there (4 bytes).
    const std::size_t addr = fb.addr_size(), element = 4 + addr + 4;
    const hsize_t stored = H5Dget_storage_size(dataset);
    if (stored % element != 0 || stored / element != n || static_cast<std::uint64_t>(offset) < fb.base()) return false;
    const std::uint64_t first = static_cast<std::uint64_t>(offset) - fb.base();

    std::map<std::uint64_t, std::optional<std::map<unsigned, std::uint64_t>>> collections;
    for (hsize_t i = 0; i < n; ++i) {
        const auto ref = fb.read(first + i * element, element);
        if (!ref) return false;
        const std::uint64_t length = decode(ref->data(), 4);
        const std::uint64_t heap = decode(ref->data() + 4, addr);
        const auto index = decode(ref->data() + 4 + addr, 4);
        if (heap == 0) continue;  // a null string: the library reads nothing
        auto found = collections.find(heap);
        if (found == collections.end()) found = collections.emplace(heap, collection_objects(fb, heap)).first;
        const auto& objects = found->second;
        if (!objects) return false;
        const auto object = objects->find(static_cast<unsigned>(index));
        if (index > 0xffff || object == objects->end() || object->second != length) return false;
    }
    return true;
}

}  // namespace harvo::h5
