#include "nexus/h5_file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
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

// The address of an undefined place: all bits set.
std::uint64_t undefined_address(std::size_t size) {
    return size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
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
        unsigned shared_indexes = 0;
        if (!fcpl || H5Pget_sizes(fcpl.id(), &addr_size, &len_size) < 0 ||
            H5Pget_userblock(fcpl.id(), &user_block) < 0 ||
            H5Pget_shared_mesg_nindexes(fcpl.id(), &shared_indexes) < 0 ||
            H5Pget_sym_k(fcpl.id(), &group_k_, &leaf_k_) < 0 || H5Pget_istore_k(fcpl.id(), &chunk_k_) < 0)
            return;
        if (addr_size < 2 || addr_size > 8 || len_size < 2 || len_size > 8) return;
        struct stat st {};
        if (fstat(fd_, &st) != 0 || st.st_size < 0) return;
        addr_size_ = addr_size;
        len_size_ = len_size;
        base_ = user_block;
        size_ = static_cast<std::uint64_t>(st.st_size);
        shared_table_ = shared_indexes > 0;
        ok_ = base_ <= size_;
    }

    // The bytes of a file not yet opened by the library, read through `fd`,
    // with a superblock at `base` naming addresses and lengths of these sizes.
    FileBytes(int fd, std::uint64_t size, std::uint64_t base, std::size_t addr_size, std::size_t len_size,
              bool shared_table)
        : fd_(fd),
          addr_size_(addr_size),
          len_size_(len_size),
          base_(base),
          size_(size),
          shared_table_(shared_table),
          ok_(base <= size) {}

    bool ok() const { return ok_; }
    std::uint64_t base() const { return base_; }
    std::uint64_t room() const { return ok_ ? size_ - base_ : 0; }
    std::size_t addr_size() const { return addr_size_; }
    std::size_t len_size() const { return len_size_; }
    // Whether the file keeps a table of shared messages.
    bool shared_table() const { return shared_table_; }
    // Half the entries of a group's B-tree node, of a symbol-table node, of a chunk B-tree node.
    unsigned group_k() const { return group_k_; }
    unsigned leaf_k() const { return leaf_k_; }
    unsigned chunk_k() const { return chunk_k_; }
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
    bool shared_table_ = false;
    unsigned group_k_ = 0, leaf_k_ = 0, chunk_k_ = 0;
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

// ------------------------------------------------------------------ B-trees

// Whether the version-1 B-tree at `root` can be followed: every node lies in
// the file whole (the library reads a node at the full size of its kind),
// signed and of the tree's kind, each level one below its parent's, none
// reached twice. The library follows a child's address without looking at it
// first: an undefined one makes it copy from a null buffer. `key` is the size
// of a key and `k` half the entries a node holds; for a group's tree the
// leaves' children are symbol-table nodes of `leaf_k` pairs of entries, which
// must lie in the file too (a chunk tree's leaves point at chunks, which the
// counts read checks itself).
bool btree_sound(const FileBytes& fb, std::uint64_t root, unsigned type, std::size_t key, unsigned k, unsigned leaf_k) {
    constexpr unsigned kGroupTree = 0;
    const std::size_t addr = fb.addr_size(), len = fb.len_size();
    const std::uint64_t node_size = 8 + 2 * addr + 2ull * k * addr + (2ull * k + 1) * key;
    const std::uint64_t symbol_node_size = 8 + 2ull * leaf_k * (len + addr + 24);
    std::set<std::uint64_t> seen{root};
    std::vector<std::pair<std::uint64_t, int>> todo{{root, -1}};  // node, the level it must have (-1: any)
    while (!todo.empty()) {
        const auto [at, level] = todo.back();
        todo.pop_back();
        if (node_size > fb.room()) return false;
        const auto node = fb.read(at, static_cast<std::size_t>(node_size));
        if (!node || std::memcmp(node->data(), "TREE", 4) != 0 || (*node)[4] != type) return false;
        const int node_level = (*node)[5];
        const std::uint64_t entries = decode(node->data() + 6, 2);
        if ((level >= 0 && node_level != level) || entries > 2ull * k) return false;
        for (std::uint64_t i = 0; i < entries; ++i) {
            const std::uint64_t child = decode(node->data() + 8 + 2 * addr + i * (key + addr) + key, addr);
            if (node_level > 0) {
                if (!seen.insert(child).second) return false;
                todo.emplace_back(child, node_level - 1);
            } else if (type == kGroupTree) {
                const auto symbols = fb.read(child, 4);
                if (!symbols || !fb.holds(child, symbol_node_size) || std::memcmp(symbols->data(), "SNOD", 4) != 0)
                    return false;
            }
        }
    }
    return true;
}

// ------------------------------------------------------------ object headers

// Message types.
enum : unsigned {
    msg_dataspace = 0x01,
    msg_link_info = 0x02,
    msg_datatype = 0x03,
    msg_fill_old = 0x04,
    msg_fill = 0x05,
    msg_external_files = 0x07,
    msg_layout = 0x08,
    msg_pipeline = 0x0b,
    msg_attribute = 0x0c,
    msg_continuation = 0x10,
    msg_symbol_table = 0x11,
    msg_last_known = 0x18,
    msg_unused = 0x09,  // a number the library gives no message class
};

// Message flags.
enum : unsigned {
    flag_shared = 0x02,
    flag_dont_share = 0x04,
    flag_fail_if_unknown_write = 0x08,
    flag_mark_if_unknown = 0x10,
    flag_was_unknown = 0x20,
    flag_shareable = 0x40,
    flag_fail_if_unknown = 0x80,
};

bool shareable(unsigned type) {
    return type == msg_dataspace || type == msg_datatype || type == msg_fill_old || type == msg_fill ||
           type == msg_pipeline || type == msg_attribute;
}

bool known(unsigned type) { return type <= msg_last_known && type != msg_unused; }

struct Message {
    unsigned type;
    unsigned flags;
    std::uint64_t body;  // address of the message's data
    std::size_t size;    // bytes of data
};

// The checksum the newer header format ends each chunk with (Bob Jenkins'
// lookup3 hash of the chunk's bytes, taken a byte at a time, seed 0).
std::uint32_t lookup3(const std::uint8_t* k, std::size_t length) {
    const auto rot = [](std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    std::uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + static_cast<std::uint32_t>(length);
    const auto word = [&k](std::size_t at, std::size_t n) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v += static_cast<std::uint32_t>(k[at + i]) << (8 * i);
        return v;
    };
    while (length > 12) {
        a += word(0, 4);
        b += word(4, 4);
        c += word(8, 4);
        a -= c, a ^= rot(c, 4), c += b;
        b -= a, b ^= rot(a, 6), a += c;
        c -= b, c ^= rot(b, 8), b += a;
        a -= c, a ^= rot(c, 16), c += b;
        b -= a, b ^= rot(a, 19), a += c;
        c -= b, c ^= rot(b, 4), b += a;
        length -= 12;
        k += 12;
    }
    if (length == 0) return c;
    // The last bytes, zero-padded to three words.
    a += word(0, std::min<std::size_t>(length, 4));
    if (length > 4) b += word(4, std::min<std::size_t>(length - 4, 4));
    if (length > 8) c += word(8, length - 8);
    c ^= b, c -= rot(b, 14);
    a ^= c, a -= rot(c, 11);
    b ^= a, b -= rot(a, 25);
    c ^= b, c -= rot(b, 16);
    a ^= c, a -= rot(c, 4);
    b ^= a, b -= rot(a, 14);
    c ^= b, c -= rot(b, 24);
    return c;
}

// Whether the n bytes at addr end with the checksum of those before it.
bool checksum_holds(const FileBytes& fb, std::uint64_t addr, std::uint64_t n) {
    if (n < 4 || n > fb.room()) return false;
    const auto bytes = fb.read(addr, static_cast<std::size_t>(n));
    return bytes && lookup3(bytes->data(), bytes->size() - 4) == decode(bytes->data() + bytes->size() - 4, 4);
}

// An object header as the library will take it in.
struct Header {
    enum class State { sound, damaged, unknown } state = State::unknown;
    std::vector<Message> messages;

    const Message* first(unsigned type) const {
        for (const Message& m : messages)
            if (m.type == type) return &m;
        return nullptr;
    }
    bool has(unsigned type) const { return first(type) != nullptr; }
    // Groups are told first, as the library does: by their symbol table or link info.
    bool is_group() const { return has(msg_symbol_table) || has(msg_link_info); }
    bool is_dataset() const { return !is_group() && has(msg_datatype) && has(msg_dataspace); }
};

// Whether a message flagged as shared is kept in the table of shared
// messages, which the file does not have: the library then reads the table
// at an undefined address. The sharing record starts with its version; from
// version 2 on its second byte says where the message is kept (1: the table).
bool shared_without_table(const FileBytes& fb, const Message& m) {
    if ((m.flags & flag_shared) == 0 || !shareable(m.type) || fb.shared_table()) return false;
    const auto b = fb.read(m.body, 2);
    return b && m.size >= 2 && (*b)[0] >= 2 && (*b)[1] == 1;
}

// The flags the library refuses a message for while it takes a header in.
bool flags_refused(unsigned type, unsigned flags) {
    if ((flags & flag_shared) && (flags & flag_dont_share)) return true;
    if ((flags & flag_was_unknown) && (flags & flag_fail_if_unknown_write)) return true;
    if ((flags & flag_was_unknown) && !(flags & flag_mark_if_unknown)) return true;
    if (!known(type)) return (flags & flag_fail_if_unknown) != 0;
    return (flags & flag_shareable) && !shareable(type);
}

// The messages of the object header at `header`, walking its chunks as the
// library does when it takes the header in: every chunk, the first and those
// that continuation messages name, must lie in the file, and its messages
// must tile it. The library makes room for each chunk as large as the header
// says before it reads it, and a chunk it cannot take in after the first
// leaves the header half-loaded for good. Headers of versions 1 and 2 are
// walked; any other is left to the library.
Header walk_header(const FileBytes& fb, std::uint64_t header) {
    Header h;
    constexpr std::size_t kMostChunks = 4096;
    const auto prefix = fb.read(header, 6);
    if (!prefix) {
        h.state = Header::State::damaged;
        return h;
    }
    struct Chunk {
        std::uint64_t start, size;
    };
    std::vector<Chunk> chunks;
    bool v2 = false, creation_order = false;
    if (std::memcmp(prefix->data(), "OHDR", 4) == 0 && (*prefix)[4] == 2) {
        v2 = true;
        const unsigned flags = (*prefix)[5];
        if (flags & 0xc0) return h;  // refused by the library itself
        creation_order = flags & 0x04;
        std::size_t at = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
        const std::size_t width = std::size_t{1} << (flags & 0x03);
        const auto size = fb.read(header + at, width);
        if (!size) {
            h.state = Header::State::damaged;
            return h;
        }
        // The first chunk's messages, then its checksum over the whole chunk from the signature on.
        chunks.push_back({header + at + width, decode(size->data(), width)});
        if (chunks.back().size > fb.room() || !checksum_holds(fb, header, at + width + chunks.back().size + 4)) {
            h.state = Header::State::damaged;
            return h;
        }
    } else if ((*prefix)[0] == 1) {
        const auto v1 = fb.read(header, 16);
        if (!v1) {
            h.state = Header::State::damaged;
            return h;
        }
        chunks.push_back({header + 16, decode(v1->data() + 8, 4)});
    } else {
        return h;  // a version the library refuses or that is not walked here
    }

    const std::size_t message_head = v2 ? 4 + (creation_order ? 2 : 0) : 8;
    const std::size_t addr = fb.addr_size(), len = fb.len_size();
    std::set<std::uint64_t> seen{chunks.front().start};
    h.state = Header::State::damaged;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        std::uint64_t start = chunks[c].start, size = chunks[c].size;
        if (v2) {
            // A continuation chunk starts with its signature; every chunk ends with a checksum.
            if (c > 0) {
                if (size < 8) return h;
                const auto sig = fb.read(start, 4);
                if (!sig || std::memcmp(sig->data(), "OCHK", 4) != 0 || !checksum_holds(fb, start, size)) return h;
                start += 4;
                size -= 8;
            }
            if (!fb.holds(start, size) || !fb.holds(start + size, 4)) return h;
        }
        if (size > fb.room()) return h;
        const auto bytes = fb.read(start, static_cast<std::size_t>(size));
        if (!bytes) return h;
        std::size_t pos = 0;
        while (bytes->size() - pos >= message_head) {
            const std::uint8_t* p = bytes->data() + pos;
            const unsigned type = v2 ? p[0] : static_cast<unsigned>(decode(p, 2));
            const std::size_t msize = static_cast<std::size_t>(decode(p + (v2 ? 1 : 2), 2));
            const unsigned flags = p[v2 ? 3 : 4];
            if (!v2 && msize % 8 != 0) return h;
            if (flags_refused(type, flags) || msize > bytes->size() - pos - message_head) return h;
            const Message m{type, flags, start + pos + message_head, msize};
            h.messages.push_back(m);
            if (shared_without_table(fb, m)) return h;
            if (type == msg_continuation) {
                if (msize < addr + len) return h;
                const std::uint64_t next = decode(p + message_head, addr),
                                    next_size = decode(p + message_head + addr, len);
                if (next_size == 0 || !fb.holds(next, next_size) || !seen.insert(next).second ||
                    chunks.size() >= kMostChunks)
                    return h;
                chunks.push_back({next, next_size});
            }
            pos += message_head + msize;
        }
        // Only the later format leaves a gap too small for a message at a chunk's end.
        if (pos != bytes->size() && !v2) return h;
    }
    h.state = Header::State::sound;
    return h;
}

// Whether the group's symbol table (its B-tree of names and their local heap)
// can be followed; a group of the newer kinds, without one, passes.
bool symbol_table_sound(const FileBytes& fb, const Header& h) {
    const Message* m = h.first(msg_symbol_table);
    const std::size_t addr = fb.addr_size();
    if (!m) return true;
    if (m->size < 2 * addr) return false;
    const auto body = fb.read(m->body, 2 * addr);
    if (!body) return false;
    constexpr unsigned kGroupTree = 0;
    return btree_sound(fb, decode(body->data(), addr), kGroupTree, fb.len_size(), fb.group_k(), fb.leaf_k()) &&
           local_heap_sound(fb, decode(body->data() + addr, addr));
}

// ------------------------------------------------------------------ datasets

// Datatype classes, as the low four bits of a datatype message's first byte.
enum : unsigned { class_integer = 0, class_float = 1, class_string = 3, class_vlen = 9 };
constexpr unsigned kVlenStringKind = 1;  // low bits of a variable-length type's class fields

// Whether the dataset's type holds numbers or strings. A type stored
// elsewhere (a committed type) is left to the library.
bool type_is_read(const FileBytes& fb, const Message& m) {
    if ((m.flags & flag_shared) != 0) return true;
    // Class and class fields, size, then (for a variable-length type) its element type.
    const auto type = fb.read(m.body, 9);
    if (!type || m.size < 9) return true;
    const unsigned cls = (*type)[0] & 0x0f;
    if (cls == class_integer || cls == class_float || cls == class_string) return true;
    return cls == class_vlen && ((*type)[1] & 0x0f) == kVlenStringKind && ((*type)[8] & 0x0f) == class_integer;
}

// The rank a dataspace message gives (kRankKeptElsewhere for a shared
// message, whose record the library finds itself); nullopt when the library
// would refuse it.
constexpr unsigned kRankKeptElsewhere = ~0u;
std::optional<unsigned> dataspace_rank(const FileBytes& fb, const Message& m) {
    constexpr unsigned kMaxRank = 32;
    if ((m.flags & flag_shared) != 0) return kRankKeptElsewhere;
    if (m.size < 2) return std::nullopt;
    const auto b = fb.read(m.body, 2);
    if (!b || (*b)[0] < 1 || (*b)[0] > 2 || (*b)[1] > kMaxRank) return std::nullopt;
    return (*b)[1];
}

// Bytes of one value of the dataset's type; 0 when not known here.
std::uint64_t type_size(const FileBytes& fb, const Message& m) {
    if ((m.flags & flag_shared) != 0 || m.size < 8) return 0;
    const auto b = fb.read(m.body, 8);
    return b ? decode(b->data() + 4, 4) : 0;
}

enum class Layout { refused, compact, contiguous, chunked, virtual_dataset };

// The storage a layout message describes, checked as far as the library
// takes it in at the open of the dataset: a chunked layout of the dataset's
// rank whose chunk sizes are not zero (the library divides by them) and whose
// chunk's bytes can be counted in 32 bits.
Layout layout_of(const FileBytes& fb, const Message& m, unsigned rank, std::uint64_t value_size) {
    constexpr std::size_t kMaxDims = 33;  // rank and the value's own extent
    if (m.size < 2) return Layout::refused;
    const auto b = fb.read(m.body, m.size);
    if (!b) return Layout::refused;
    const unsigned version = (*b)[0];
    if (version < 1 || version > 4) return Layout::refused;
    if (version < 3) {
        // The oldest messages: dimensionality, class, 5 reserved bytes, the
        // address (not for compact data), the extents of 4 bytes each, then the
        // value's size (chunked) or the compact data's size and bytes. The
        // library reads them all wherever they end.
        if (m.size < 8) return Layout::refused;
        const std::size_t ndims = (*b)[1], cls = (*b)[2];
        if (cls > 2 || ndims > kMaxDims || (cls == 2 && ndims == 0)) return Layout::refused;
        std::uint64_t need = 8 + (cls == 0 ? 0 : fb.addr_size()) + 4 * ndims + (cls == 0 ? 4 : cls == 2 ? 4 : 0);
        if (need > m.size) return Layout::refused;
        if (cls == 0) need += decode(b->data() + need - 4, 4);
        if (need > m.size) return Layout::refused;
        return cls == 0 ? Layout::compact : cls == 1 ? Layout::contiguous : Layout::chunked;
    }
    switch ((*b)[1]) {
        case 0:
            return Layout::compact;
        case 1:
            return Layout::contiguous;
        case 2:
            break;
        case 3:
            return version == 4 ? Layout::virtual_dataset : Layout::refused;
        default:
            return Layout::refused;
    }
    // Chunked: the number of dimensions counts the value's own extent, the last.
    std::size_t at = version == 3 ? 2 : 3;
    if (m.size < at + 2) return Layout::refused;
    const std::size_t ndims = (*b)[at++];
    std::size_t width = 4;
    if (version == 4) {
        width = (*b)[at++];
        if (width < 1 || width > 8) return Layout::refused;
    } else {
        at += fb.addr_size();
    }
    if ((rank != kRankKeptElsewhere && ndims != rank + 1) || ndims > kMaxDims || m.size < at + ndims * width)
        return Layout::refused;
    std::uint64_t bytes = value_size;
    for (std::size_t d = 0; d < ndims; ++d) {
        const std::uint64_t extent = decode(b->data() + at + d * width, width);
        if (extent == 0) return Layout::refused;
        // The last extent is the value's size, as the type gives it.
        if (d + 1 < ndims) {
            if (bytes > 0xffffffffULL / extent) return Layout::refused;
            bytes *= extent;
        }
    }
    return Layout::chunked;
}

// Whether the chunk index of a chunked layout message of version 3 (a B-tree
// of the older kind, which the library follows without checks) can be
// followed; later versions keep their indexes under checksums.
bool chunk_index_sound(const FileBytes& fb, const Message& m) {
    const std::size_t addr = fb.addr_size();
    const auto b = fb.read(m.body, std::min<std::size_t>(m.size, 3 + addr));
    if (!b || b->size() < 3 + addr || (*b)[0] != 3 || (*b)[1] != 2) return true;
    const std::uint64_t tree = decode(b->data() + 3, addr);
    if (tree == undefined_address(addr)) return true;  // no chunk yet
    constexpr unsigned kChunkTree = 1;
    const std::size_t ndims = (*b)[2];
    return btree_sound(fb, tree, kChunkTree, 8 + 8 * ndims, fb.chunk_k(), 0);
}

// Whether a fill-value message can be taken in: the value it holds lies inside it.
bool fill_sound(const FileBytes& fb, const Message& m) {
    if ((m.flags & flag_shared) != 0) return true;  // refused earlier when it cannot be found
    const auto b = fb.read(m.body, m.size);
    if (!b) return false;
    std::size_t at = 0;
    if (m.type == msg_fill) {
        if (m.size < 2) return false;
        const unsigned version = (*b)[0];
        if (version < 1 || version > 3) return false;
        if (version < 3) {
            if (m.size < 4) return false;
            if ((*b)[3] == 0) return true;  // no value
            at = 4;
        } else {
            const unsigned flags = (*b)[1];
            constexpr unsigned kKnownFlags = 0x3f, kUndefined = 0x10, kHasValue = 0x20;
            if ((flags & ~kKnownFlags) || ((flags & kUndefined) && (flags & kHasValue))) return false;
            if (!(flags & kHasValue)) return true;
            at = 2;
        }
    }
    if (m.size < at + 4) return false;
    const std::uint64_t size = decode(b->data() + at, 4);
    return size <= m.size - at - 4;
}

// Whether a filter pipeline message can be taken in: its filters' names and
// parameters lie inside it.
bool pipeline_sound(const FileBytes& fb, const Message& m) {
    constexpr unsigned kMaxFilters = 32;
    constexpr unsigned kReservedFilters = 256;  // below this, newer messages store no name
    if ((m.flags & flag_shared) != 0) return true;
    const auto b = fb.read(m.body, m.size);
    if (!b || m.size < 2) return false;
    const unsigned version = (*b)[0], nfilters = (*b)[1];
    if (version < 1 || version > 2 || nfilters > kMaxFilters) return false;
    std::size_t at = version == 1 ? 8 : 2;
    const auto need = [&](std::size_t n) { return at <= m.size && n <= m.size - at; };
    for (unsigned f = 0; f < nfilters; ++f) {
        if (!need(2)) return false;
        const std::uint64_t id = decode(b->data() + at, 2);
        at += 2;
        std::uint64_t name_length = 0;
        if (version == 1 || id >= kReservedFilters) {
            if (!need(2)) return false;
            name_length = decode(b->data() + at, 2);
            at += 2;
            if (version == 1 && name_length % 8 != 0) return false;
        }
        if (!need(4)) return false;
        const std::uint64_t nvalues = decode(b->data() + at + 2, 2);
        at += 4;
        if (name_length > 0) {
            // The name is read up to its NUL, which must lie inside its field.
            if (!need(name_length) || std::memchr(b->data() + at, 0, name_length) == nullptr) return false;
            at += name_length;
        }
        const std::uint64_t value_bytes = 4 * (nvalues + (version == 1 && nvalues % 2 != 0 ? 1 : 0));
        if (!need(value_bytes)) return false;
        at += value_bytes;
    }
    return true;
}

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

// ------------------------------------------------------------------- paths

// The names of a path, without empty ones and "." (the group itself).
std::vector<std::string> path_names(std::string_view path) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view name = path.substr(at, slash - at);
        if (!name.empty() && name != ".") names.emplace_back(name);
        at = slash + 1;
    }
    return names;
}

std::string joined(const std::vector<std::string>& names, std::size_t n) {
    std::string path;
    for (std::size_t i = 0; i < n; ++i) path += (i ? "/" : "") + names[i];
    return path;
}

}  // namespace

bool opening_sound(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // the library's open fails by itself
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } const closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return true;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The superblock starts the file or follows a user block of 512 bytes, 1 KiB, 2 KiB, ...
    const std::string_view signature("\x89HDF\r\n\x1a\n", 8);
    const FileBytes whole(fd, size, 0, 8, 8, false);
    std::uint64_t at = 0;
    std::optional<Bytes> super;
    for (; at < size; at = at == 0 ? 512 : 2 * at) {
        super = whole.read(at, std::min<std::uint64_t>(128, size - at));
        if (super && super->size() >= 8 && std::memcmp(super->data(), signature.data(), 8) == 0) break;
    }
    if (at >= size || !super || super->size() < 12) return true;
    const Bytes& b = *super;
    const unsigned version = b[8];
    if (version <= 1) {
        // Sizes, group K values, flags (and for version 1 the chunk K), then base, free-space,
        // end-of-file and driver-information addresses and the root group's symbol-table entry.
        const std::size_t addr = b.size() > 14 ? b[13] : 0, len = b.size() > 14 ? b[14] : 0;
        if (addr < 2 || addr > 8 || len < 2 || len > 8) return true;
        const std::size_t fields = version == 1 ? 28 : 24;
        if (b.size() < fields + 5 * addr + len) return true;
        const FileBytes fb(fd, size, at, addr, len, false);
        const std::uint64_t driver = decode(b.data() + fields + 3 * addr, addr);
        const std::uint64_t root = decode(b.data() + fields + 4 * addr + len, addr);
        // The driver-information block: version, 3 reserved bytes, its size, the driver's name, its data.
        if (driver != undefined_address(addr)) {
            const auto head = fb.read(driver, 16);
            if (!head || !fb.holds(driver, 16 + decode(head->data() + 4, 4))) return false;
        }
        return walk_header(fb, root).state != Header::State::damaged;
    }
    if (version <= 3) {
        // Sizes and flags, then base, superblock-extension, end-of-file and root-header addresses.
        const std::size_t addr = b[9], len = b[10];
        if (addr < 2 || addr > 8 || len < 2 || len > 8 || b.size() < 12 + 4 * addr) return true;
        // Whether the file keeps a table of shared messages is only known once it is open.
        const FileBytes fb(fd, size, at, addr, len, true);
        const std::uint64_t extension = decode(b.data() + 12 + addr, addr),
                            root = decode(b.data() + 12 + 3 * addr, addr);
        if (extension != undefined_address(addr) && walk_header(fb, extension).state == Header::State::damaged)
            return false;
        return walk_header(fb, root).state != Header::State::damaged;
    }
    return true;
}

struct FileChecks::State {
    explicit State(hid_t f) : file(f), bytes(f) {}
    hid_t file;
    FileBytes bytes;
    struct GroupEntry {
        Found found;
        Group handle;
    };
    std::map<std::string, GroupEntry> groups;  // by path, "" for the root
    std::map<haddr_t, Header> headers;
    std::string first_damaged;

    Found noted(const std::string& path, const Found& found) {
        if (found.way == Way::damaged && first_damaged.empty()) first_damaged = path;
        return found;
    }

    const Header& header(haddr_t addr) {
        if (const auto known = headers.find(addr); known != headers.end()) return known->second;
        return headers.emplace(addr, walk_header(bytes, addr)).first->second;
    }
    Found find(const std::string& path, int links);
    const GroupEntry& group(const std::string& path, int links);
};

FileChecks::FileChecks(hid_t file) : state_(std::make_unique<State>(file)) {}

FileChecks::~FileChecks() = default;

std::uint64_t FileChecks::room() const { return state_->bytes.room(); }

const FileChecks::State::GroupEntry& FileChecks::State::group(const std::string& path, int links) {
    if (const auto known = groups.find(path); known != groups.end()) return known->second;
    GroupEntry entry;
    if (path.empty()) {
        entry.handle = Group(H5Gopen2(file, "/", H5P_DEFAULT));
        H5O_info_t info{};
        if (!entry.handle || H5Oget_info2(entry.handle.id(), &info, H5O_INFO_BASIC) < 0) {
            entry.found.way = Way::damaged;
        } else {
            entry.found = {Way::sound, info.addr, Elsewhere::none};
        }
    } else {
        entry.found = find(path, links);
    }
    if (entry.found.way == Way::sound && bytes.ok()) {
        const Header& h = header(entry.found.header);
        if (h.state == Header::State::damaged) {
            entry.found.way = Way::damaged;
        } else if (h.state == Header::State::sound) {
            if (!h.is_group()) entry.found.way = Way::missing;  // nothing below it opens
            if (!symbol_table_sound(bytes, h)) entry.found.way = Way::damaged;
        }
    }
    if (entry.found.way == Way::sound && !path.empty()) {
        entry.handle = Group(H5Oopen_by_addr(file, entry.found.header));
        if (!entry.handle || H5Iget_type(entry.handle.id()) != H5I_GROUP) {
            entry.handle = Group();
            entry.found.way = Way::missing;
        }
    }
    return groups.emplace(path, std::move(entry)).first->second;
}

FileChecks::Found FileChecks::State::find(const std::string& path, int links) {
    // The library follows at most 16 soft links on one path by default.
    constexpr int kMostLinks = 16;
    const std::vector<std::string> names = path_names(path);
    if (names.empty()) return group("", links).found;
    const std::string parent = joined(names, names.size() - 1);
    const GroupEntry& g = group(parent, links);
    if (g.found.way != Way::sound) return g.found;
    H5L_info_t link{};
    if (H5Lget_info(g.handle.id(), names.back().c_str(), &link, H5P_DEFAULT) < 0) return {};
    switch (link.type) {
        case H5L_TYPE_HARD:
            break;
        case H5L_TYPE_SOFT: {
            if (links >= kMostLinks || link.u.val_size == 0 || link.u.val_size > 4096) return {};
            std::string target(link.u.val_size, '\0');
            if (H5Lget_val(g.handle.id(), names.back().c_str(), target.data(), target.size(), H5P_DEFAULT) < 0)
                return {};
            target.resize(std::strlen(target.c_str()));
            // A target without a leading "/" is named from the link's own group.
            return find(target.starts_with('/') ? target : parent + "/" + target, links + 1);
        }
        case H5L_TYPE_EXTERNAL:
            return {Way::outside, HADDR_UNDEF, Elsewhere::external_link};
        default:
            return {};
    }
    Found found{Way::sound, link.u.address, Elsewhere::none, Kind::unknown};
    if (!bytes.ok()) return found;
    const Header& h = header(link.u.address);
    if (h.state == Header::State::damaged) found.way = Way::damaged;
    if (h.state == Header::State::sound)
        found.kind = h.is_group() ? Kind::group : h.is_dataset() ? Kind::dataset : Kind::other;
    return found;
}

FileChecks::Found FileChecks::find(const std::string& path) { return state_->noted(path, state_->find(path, 0)); }

const std::string& FileChecks::first_damaged() const { return state_->first_damaged; }

FileChecks::Found FileChecks::find_dataset(const std::string& path) { return state_->noted(path, dataset_state(path)); }

FileChecks::Found FileChecks::dataset_state(const std::string& path) {
    Found found = state_->find(path, 0);
    const FileBytes& fb = state_->bytes;
    if (found.way != Way::sound || !fb.ok()) return found;
    if (found.kind == Kind::unknown) return found;  // a format the library judges alone
    const Header& h = state_->header(found.header);
    const auto refuse = [&found](Way way, Elsewhere elsewhere = Elsewhere::none) {
        found.way = way;
        found.elsewhere = elsewhere;
        return found;
    };
    if (!h.is_dataset() || !type_is_read(fb, *h.first(msg_datatype))) return refuse(Way::missing);
    const auto rank = dataspace_rank(fb, *h.first(msg_dataspace));
    const Message* layout = h.first(msg_layout);
    if (!rank || !layout) return refuse(Way::damaged);
    switch (layout_of(fb, *layout, *rank, type_size(fb, *h.first(msg_datatype)))) {
        case Layout::refused:
            return refuse(Way::damaged);
        case Layout::virtual_dataset:
            return refuse(Way::outside, Elsewhere::virtual_dataset);
        case Layout::compact:
            found.layout = H5D_COMPACT;
            break;
        case Layout::contiguous:
            found.layout = H5D_CONTIGUOUS;
            break;
        case Layout::chunked:
            if (!chunk_index_sound(fb, *layout)) return refuse(Way::damaged);
            found.layout = H5D_CHUNKED;
            break;
    }
    if (h.has(msg_external_files)) return refuse(Way::outside, Elsewhere::external_storage);
    for (const Message& m : h.messages) {
        if ((m.type == msg_fill || m.type == msg_fill_old) && !fill_sound(fb, m)) return refuse(Way::damaged);
        if (m.type == msg_pipeline && !pipeline_sound(fb, m)) return refuse(Way::damaged);
    }
    return found;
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
