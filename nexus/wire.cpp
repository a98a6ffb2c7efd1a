#include "nexus/wire.h"

#include <cstring>

namespace harvo {

void WireWriter::text(const std::string& s) {
    u64(s.size());
    raw(s.data(), s.size());
}

void WireWriter::raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::byte*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
}

bool WireReader::take(void* p, std::size_t n) {
    if (bad_ || n > rest_.size()) {
        bad_ = true;
        std::memset(p, 0, n);
        return false;
    }
    std::memcpy(p, rest_.data(), n);
    rest_ = rest_.subspan(n);
    return true;
}

bool WireReader::flag() {
    const std::uint8_t v = u8();
    if (v > 1) bad_ = true;
    return v == 1;
}

bool WireReader::room_for(std::uint64_t n, std::size_t item_bytes) {
    if (!bad_ && (item_bytes == 0 || n <= rest_.size() / item_bytes)) return true;
    bad_ = true;
    return false;
}

std::size_t WireReader::count(std::size_t item_bytes) {
    const std::uint64_t n = u64();
    return room_for(n, item_bytes) ? static_cast<std::size_t>(n) : 0;
}

std::string WireReader::text() {
    const std::size_t n = count(1);
    std::string s(n, '\0');
    take(s.data(), n);
    return s;
}

namespace {

// -------------------------------------------------------------- the record

void put(WireWriter& w, const Array1<float>& a) {
    w.flag(a.allocated());
    w.i64(a.lbound());
    w.u64(static_cast<std::uint64_t>(a.size()));
    w.raw(a.data(), static_cast<std::size_t>(a.size()) * sizeof(float));
}

void get(WireReader& r, Array1<float>& a) {
    const bool allocated = r.flag();
    const std::int64_t lb = r.i64();
    const std::size_t n = r.count(sizeof(float));
    a.deallocate();
    // A lower bound far from 1 cannot come from a record.
    constexpr std::int64_t kFar = std::int64_t{1} << 40;
    if (lb < -kFar || lb > kFar) r.fail();
    if (r.bad() || !allocated) return;
    a.allocate_bounds(static_cast<long>(lb), static_cast<long>(lb) + static_cast<long>(n) - 1);
    for (float& v : a) v = r.f32();
}

void put(WireWriter& w, const Array2<float>& a) {
    w.flag(a.allocated());
    w.u64(static_cast<std::uint64_t>(a.extent(1)));
    w.u64(static_cast<std::uint64_t>(a.extent(2)));
    w.raw(a.span().data(), a.span().size_bytes());
}

void get(WireReader& r, Array2<float>& a) {
    const bool allocated = r.flag();
    const std::uint64_t n1 = r.u64(), n2 = r.u64();
    a.deallocate();
    // Each extent within what the bytes left can hold, so that their product cannot overflow.
    if (!r.room_for(n1, sizeof(float)) || !r.room_for(n2, sizeof(float)) || !r.room_for(n1 * n2, sizeof(float)) ||
        !allocated)
        return;
    a.allocate(static_cast<long>(n1), static_cast<long>(n2));
    for (float& v : a.span()) v = r.f32();
}

void put_run(WireWriter& w, const NexusRun& n) {
    for (const int v : {n.manip, n.nmoving, n.npix, n.nz, n.nx, n.nframes, n.numor}) w.i32(v);
    for (const float v : {n.f_coupling, n.mag_field, n.reg_temp, n.scan_start, n.scan_step, n.scan_width, n.set_temp,
                          n.temperature, n.virtual_cgap, n.wavelength})
        w.f32(v);
    for (const float v : n.hkl) w.f32(v);
    for (const float v : n.ub) w.f32(v);
    put(w, n.monitor);
    put(w, n.timef);
    put(w, n.total_counts);
    put(w, n.angles);
    for (const std::string* s : {&n.data_ordering, &n.end_time, &n.experiment_id, &n.filcod, &n.filename, &n.geometry,
                                 &n.instrument_name, &n.scan_type, &n.source, &n.user, &n.local_contact})
        w.text(*s);
    for (const bool b : {n.is_canne, n.is_chi, n.is_gamma, n.is_mode, n.is_monitor, n.is_nu, n.is_omega, n.is_phi,
                         n.is_psi, n.is_timef, n.is_total_counts, n.is_tth, n.is_ub, n.is_virtual})
        w.flag(b);
}

void get_run(WireReader& r, NexusRun& n) {
    for (int* v : {&n.manip, &n.nmoving, &n.npix, &n.nz, &n.nx, &n.nframes, &n.numor}) *v = r.i32();
    for (float* v : {&n.f_coupling, &n.mag_field, &n.reg_temp, &n.scan_start, &n.scan_step, &n.scan_width, &n.set_temp,
                     &n.temperature, &n.virtual_cgap, &n.wavelength})
        *v = r.f32();
    for (float& v : n.hkl) v = r.f32();
    for (float& v : n.ub) v = r.f32();
    get(r, n.monitor);
    get(r, n.timef);
    get(r, n.total_counts);
    get(r, n.angles);
    for (std::string* s : {&n.data_ordering, &n.end_time, &n.experiment_id, &n.filcod, &n.filename, &n.geometry,
                           &n.instrument_name, &n.scan_type, &n.source, &n.user, &n.local_contact})
        *s = r.text();
    for (bool* b : {&n.is_canne, &n.is_chi, &n.is_gamma, &n.is_mode, &n.is_monitor, &n.is_nu, &n.is_omega, &n.is_phi,
                    &n.is_psi, &n.is_timef, &n.is_total_counts, &n.is_tth, &n.is_ub, &n.is_virtual})
        *b = r.flag();
}

// ----------------------------------------------------------- stored values

void put_u64s(WireWriter& w, const std::vector<std::uint64_t>& v) {
    w.u64(v.size());
    for (const std::uint64_t x : v) w.u64(x);
}

std::vector<std::uint64_t> get_u64s(WireReader& r) {
    std::vector<std::uint64_t> v(r.count(sizeof(std::uint64_t)));
    for (std::uint64_t& x : v) x = r.u64();
    return v;
}

void put_stored(WireWriter& w, const StoredValues& s) {
    put_u64s(w, s.dims);
    w.u8(static_cast<std::uint8_t>(s.type.kind));
    w.u8(s.type.size);
    w.flag(s.type.big_endian);
    w.u8(static_cast<std::uint8_t>(s.layout));
    put_u64s(w, s.chunk_dims);
    w.u64(s.pipeline.size());
    for (const FilterStage& f : s.pipeline) {
        w.i32(f.id);
        w.text(f.name);
        w.u64(f.values.size());
        for (const std::uint32_t v : f.values) w.u32(v);
    }
    w.u64(s.chunks.size());
    for (const ChunkEntry& c : s.chunks) {
        put_u64s(w, c.offset);
        w.u32(c.filter_mask);
        w.u64(c.address);
        w.u64(c.size);
        w.u64(c.at);
    }
    w.u64(s.missing);
    w.u64(s.file_size);
}

void get_stored(WireReader& r, StoredValues& s) {
    s.dims = get_u64s(r);
    const std::uint8_t kind = r.u8();
    if (kind > static_cast<std::uint8_t>(NumberType::Kind::ieee_float)) r.fail();
    s.type.kind = static_cast<NumberType::Kind>(kind);
    s.type.size = r.u8();
    s.type.big_endian = r.flag();
    const std::uint8_t layout = r.u8();
    if (layout > static_cast<std::uint8_t>(StoredValues::Layout::chunked)) r.fail();
    s.layout = static_cast<StoredValues::Layout>(layout);
    s.chunk_dims = get_u64s(r);
    s.pipeline.resize(r.count(sizeof(std::int32_t)));
    for (FilterStage& f : s.pipeline) {
        f.id = r.i32();
        f.name = r.text();
        f.values.resize(r.count(sizeof(std::uint32_t)));
        for (std::uint32_t& v : f.values) v = r.u32();
    }
    s.chunks.resize(r.count(5 * sizeof(std::uint64_t)));
    for (ChunkEntry& c : s.chunks) {
        c.offset = get_u64s(r);
        c.filter_mask = r.u32();
        c.address = r.u64();
        c.size = r.u64();
        c.at = r.u64();
    }
    s.missing = r.u64();
    s.file_size = r.u64();
}

}  // namespace

std::vector<std::byte> encode(const ReadRequest& request) {
    WireWriter w;
    w.u8(static_cast<std::uint8_t>(request.kind));
    w.text(request.file);
    w.flag(request.raw);
    w.text(request.dataset);
    w.u64(request.memory);
    return w.bytes();
}

std::optional<ReadRequest> decode_request(std::span<const std::byte> bytes) {
    WireReader r(bytes);
    ReadRequest q;
    const std::uint8_t kind = r.u8();
    q.kind = static_cast<ReadRequest::Kind>(kind);
    q.file = r.text();
    q.raw = r.flag();
    q.dataset = r.text();
    q.memory = r.u64();
    if (!r.done() || kind > static_cast<std::uint8_t>(ReadRequest::Kind::table)) return std::nullopt;
    return q;
}

std::vector<std::byte> encode(const ReadAnswer& answer) {
    WireWriter w;
    put_run(w, answer.run);
    w.text(answer.failure);
    w.flag(answer.failure_after_counts);
    w.flag(answer.failure_memory);
    w.flag(answer.has_values);
    if (answer.has_values) put_stored(w, answer.values);
    w.u64(answer.values_bytes);
    w.u64(answer.values_inline.size());
    w.raw(answer.values_inline.data(), answer.values_inline.size());
    w.flag(answer.values_held_back);
    w.u8(static_cast<std::uint8_t>(answer.table_failure));
    put_u64s(w, answer.table_dims);
    return w.bytes();
}

std::optional<ReadAnswer> decode_answer(std::span<const std::byte> bytes) {
    WireReader r(bytes);
    ReadAnswer a;
    get_run(r, a.run);
    a.failure = r.text();
    a.failure_after_counts = r.flag();
    a.failure_memory = r.flag();
    a.has_values = r.flag();
    if (a.has_values) get_stored(r, a.values);
    a.values_bytes = r.u64();
    a.values_inline.resize(r.count(1));
    for (std::byte& b : a.values_inline) b = static_cast<std::byte>(r.u8());
    a.values_held_back = r.flag();
    const std::uint8_t table = r.u8();
    a.table_failure = static_cast<TableFailure>(table);
    a.table_dims = get_u64s(r);
    if (!r.done() || table > static_cast<std::uint8_t>(TableFailure::unreadable)) return std::nullopt;
    return a;
}

}  // namespace harvo
