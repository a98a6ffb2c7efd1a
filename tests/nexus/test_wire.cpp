// What harvo and its reader process say to each other: every field of a run
// record, of the stored values, of a problem and of a request comes back as it
// was sent; the bytes of a request are as the protocol lays them out; and a
// message cut short, grown, holding a count beyond its bytes or a value its
// type does not allow is refused whole.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "nexus/run_record.h"
#include "nexus/reader_protocol.h"
#include "nexus/wire.h"

using namespace harvo;

namespace {

// A record whose every field holds a value of its own.
NexusRun full_record() {
    NexusRun n;
    initialize_nexus(n, std::array<int, 3>{3, 2, 4});
    n.counts.deallocate();  // the counts travel apart
    n.manip = 2;
    n.nmoving = 1;
    n.npix = 6;
    n.numor = 123456;
    n.f_coupling = 0.5f;
    n.mag_field = 1.5f;
    n.reg_temp = 10.25f;
    n.scan_start = -3.0f;
    n.scan_step = 0.1f;
    n.scan_width = 0.3f;
    n.set_temp = 10.0f;
    n.temperature = 10.5f;
    n.virtual_cgap = 2.5f;
    n.wavelength = 1.54f;
    for (int i = 1; i <= 3; ++i) n.hkl(i) = static_cast<float>(i);
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) n.ub(i, j) = static_cast<float>(10 * i + j);
    for (int k = 1; k <= 4; ++k) {
        n.monitor(k) = 1000.0f + static_cast<float>(k);
        n.timef(k) = 60.0f;
        n.total_counts(k) = 5.0f * static_cast<float>(k);
        for (int r = 1; r <= 8; ++r) n.angles(r, k) = static_cast<float>(r) + 0.5f * static_cast<float>(k);
    }
    n.timef.allocate_bounds(0, 3, 7.0f);  // a lower bound other than 1
    n.data_ordering = "topleftrowmajor";
    n.end_time = "15-Dec-2026 10:00:00";
    n.experiment_id = "exp-1";
    n.filcod = "123456";
    n.filename = "data/123456.nxs";
    n.geometry = "NB";
    n.instrument_name = "k7n";
    n.scan_type = "omega";
    n.source = "zeb";
    n.user = "Doe";
    n.local_contact = "Roe";
    for (bool* b : {&n.is_canne, &n.is_chi, &n.is_mode, &n.is_omega, &n.is_tth, &n.is_ub, &n.is_virtual}) *b = true;
    return n;
}

RunAnswer full_answer() {
    RunAnswer a;
    a.request = 0x0102030405060708;
    a.record = full_record();
    a.problem = ReadProblem{ReadProblem::Kind::chunk_table, ReadProblem::Detail::shared_bytes}
                    .at({1, 0, 0})
                    .figures(7, 9)
                    .naming("entry0/data_scan/detector_data/data");
    a.problem->other_place = {3, 0, 0};
    StoredValues& s = a.counts.emplace();
    s.dims = {4, 2, 3};
    s.type = {NumberType::Kind::ieee_float, 8, true};
    s.layout = StoredValues::Layout::chunked;
    s.chunk_dims = {1, 2, 3};
    s.pipeline = {{kFilterShuffle, "shuffle", {8}}, {kFilterDeflate, "deflate", {6}}, {32000, "lzf", {4, 0, 32}}};
    s.chunks = {{.address = 800, .size = 30, .at = 0}, {.address = 900, .size = 28, .at = 30, .filter_mask = 2}};
    s.missing = 2;
    s.file_size = 4096;
    a.handover = {
        .way = Handover::Way::in_answer, .bytes = 58, .need = 0, .in_answer = std::vector<std::byte>(58, std::byte{7})};
    a.library_failed = true;
    return a;
}

}  // namespace

TEST(Wire, EveryFieldComesBackAsSent) {
    const RunAnswer sent = full_answer();
    const std::optional<RunAnswer> got = decode<RunAnswer>(encode(sent));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->request, sent.request);
    const NexusRun &a = sent.record, &b = got->record;
    EXPECT_EQ(std::vector<int>({b.manip, b.nmoving, b.npix, b.nz, b.nx, b.nframes, b.numor}),
              std::vector<int>({a.manip, a.nmoving, a.npix, a.nz, a.nx, a.nframes, a.numor}));
    EXPECT_EQ(std::vector<float>({b.f_coupling, b.mag_field, b.reg_temp, b.scan_start, b.scan_step, b.scan_width,
                                  b.set_temp, b.temperature, b.virtual_cgap, b.wavelength}),
              std::vector<float>({a.f_coupling, a.mag_field, a.reg_temp, a.scan_start, a.scan_step, a.scan_width,
                                  a.set_temp, a.temperature, a.virtual_cgap, a.wavelength}));
    EXPECT_EQ(b.hkl, a.hkl);
    EXPECT_EQ(b.ub, a.ub);
    EXPECT_EQ(b.monitor, a.monitor);
    EXPECT_EQ(b.timef, a.timef);
    EXPECT_EQ(b.timef.lbound(), 0);
    EXPECT_EQ(b.total_counts, a.total_counts);
    EXPECT_EQ(b.angles.extent(1), 8);
    EXPECT_EQ(b.angles.extent(2), 4);
    EXPECT_TRUE(std::equal(b.angles.span().begin(), b.angles.span().end(), a.angles.span().begin()));
    EXPECT_FALSE(b.counts.allocated());
    EXPECT_EQ(std::vector<std::string>({b.data_ordering, b.end_time, b.experiment_id, b.filcod, b.filename, b.geometry,
                                        b.instrument_name, b.scan_type, b.source, b.user, b.local_contact}),
              std::vector<std::string>({a.data_ordering, a.end_time, a.experiment_id, a.filcod, a.filename, a.geometry,
                                        a.instrument_name, a.scan_type, a.source, a.user, a.local_contact}));
    EXPECT_EQ(std::vector<bool>({b.is_canne, b.is_chi, b.is_gamma, b.is_mode, b.is_monitor, b.is_nu, b.is_omega,
                                 b.is_phi, b.is_psi, b.is_timef, b.is_total_counts, b.is_tth, b.is_ub, b.is_virtual}),
              std::vector<bool>({a.is_canne, a.is_chi, a.is_gamma, a.is_mode, a.is_monitor, a.is_nu, a.is_omega,
                                 a.is_phi, a.is_psi, a.is_timef, a.is_total_counts, a.is_tth, a.is_ub, a.is_virtual}));

    EXPECT_EQ(got->problem, sent.problem);
    ASSERT_TRUE(got->counts);
    const StoredValues &s = *sent.counts, &t = *got->counts;
    EXPECT_EQ(t.dims, s.dims);
    EXPECT_EQ(t.type, s.type);
    EXPECT_EQ(t.layout, s.layout);
    EXPECT_EQ(t.chunk_dims, s.chunk_dims);
    EXPECT_EQ(t.pipeline, s.pipeline);
    // Where each chunk's bytes lie follows from the sizes: not sent.
    StoredValues laid = t;
    lay_out_chunks(laid);
    EXPECT_EQ(laid.chunks, s.chunks);
    EXPECT_EQ(t.missing, s.missing);
    EXPECT_EQ(t.file_size, s.file_size);
    EXPECT_EQ(got->handover.way, sent.handover.way);
    EXPECT_EQ(got->handover.bytes, sent.handover.bytes);
    EXPECT_EQ(got->handover.in_answer, sent.handover.in_answer);
    EXPECT_TRUE(got->library_failed);

    TableAnswer table;
    table.request = 77;
    table.problem = ReadProblem{ReadProblem::Kind::outside, ReadProblem::Detail::external_link};
    table.dims = {128, 64};
    table.handover = {.way = Handover::Way::held_back, .bytes = 32768, .need = 40000, .in_answer = {}};
    const std::optional<TableAnswer> table_got = decode<TableAnswer>(encode(table));
    ASSERT_TRUE(table_got);
    EXPECT_EQ(table_got->request, 77u);
    EXPECT_EQ(table_got->problem, table.problem);
    EXPECT_EQ(table_got->dims, table.dims);
    EXPECT_FALSE(table_got->values);
    EXPECT_EQ(table_got->handover.way, table.handover.way);
    EXPECT_EQ(table_got->handover.bytes, table.handover.bytes);
    EXPECT_EQ(table_got->handover.need, table.handover.need);

    for (const Grant& grant : {Grant{.values = 1 << 20}, Grant{}}) {
        const RunRequest run{"data/000123.nxs", true, grant, 12};
        const std::optional<RunRequest> got_run = decode<RunRequest>(encode(run));
        ASSERT_TRUE(got_run);
        EXPECT_EQ(got_run->number, 12u);
        EXPECT_EQ(got_run->file, run.file);
        EXPECT_TRUE(got_run->raw);
        EXPECT_EQ(got_run->grant, grant);
        const std::optional<TableRequest> got_table =
            decode<TableRequest>(encode(TableRequest{"cal.nxs", "mantid_workspace_1/workspace/values", grant, 13}));
        ASSERT_TRUE(got_table);
        EXPECT_EQ(got_table->number, 13u);
        EXPECT_EQ(got_table->dataset, "mantid_workspace_1/workspace/values");
        EXPECT_EQ(got_table->grant, grant);
    }
}

// The bytes of a request as the protocol's table lays them out: its number,
// its file (length and characters), its flag, its grant (values). A
// change here is a change of the protocol, and of its version. A chunk of a
// table takes the bytes the reader and harvo count for it.
TEST(Wire, ARequestIsLaidOutAsTheProtocolSays) {
    const std::vector<std::byte> bytes = encode(RunRequest{"a.nxs", true, Grant{.values = 0x0102}, 0x0506});
    std::vector<std::uint8_t> expected = {0x06, 0x05, 0, 0, 0, 0,   0,   0,   5,   0,   0,
                                          0,    0,    0, 0, 0, 'a', '.', 'n', 'x', 's', 1};
    for (const std::uint8_t b : {0x02, 0x01, 0, 0, 0, 0, 0, 0}) expected.push_back(b);
    ASSERT_EQ(bytes.size(), expected.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(std::to_integer<std::uint8_t>(bytes[i]), expected[i]) << i;
    EXPECT_EQ(encode(Hello{}).size(), 4u);
    EXPECT_EQ(encode(TakenUp{0x0506}), std::vector<std::byte>(bytes.begin(), bytes.begin() + 8));
    EXPECT_EQ(least_wire_bytes<ChunkEntry>() + sizeof(ChunkEntry), protocol::kChunkTableBytes);
}

TEST(Wire, MessagesNotWholeAreRefused) {
    const std::vector<std::byte> whole = encode(full_answer());
    // Cut at every length, and one byte too many.
    for (std::size_t n = 0; n < whole.size(); ++n)
        EXPECT_FALSE(decode<RunAnswer>(std::span(whole).first(n))) << n << " of " << whole.size() << " bytes";
    std::vector<std::byte> grown = whole;
    grown.push_back(std::byte{0});
    EXPECT_FALSE(decode<RunAnswer>(grown));
    // Eight bytes of all ones anywhere (a length or a count of 2^64 - 1 where one stands): whatever the
    // decoder makes of it, it reads nothing past the message (the sanitizers check) and makes no room for
    // that many items.
    for (std::size_t at = 0; at + 8 <= whole.size(); ++at) {
        std::vector<std::byte> bad = whole;
        for (std::size_t k = 0; k < 8; ++k) bad[at + k] = std::byte{0xff};
        (void)decode<RunAnswer>(bad);
    }
    // A flag other than 0 or 1, an enumeration beyond its last value.
    std::vector<std::byte> request = encode(RunRequest{"a.nxs", true, {}});
    EXPECT_TRUE(decode<RunRequest>(request));
    request[13] = std::byte{2};
    EXPECT_FALSE(decode<RunRequest>(request));
    std::vector<std::byte> handover = encode(Handover{});
    EXPECT_TRUE(decode<Handover>(handover));
    handover[0] = std::byte{static_cast<std::uint8_t>(Handover::Way::held_back) + 1};
    EXPECT_FALSE(decode<Handover>(handover));
    const std::vector<std::byte> hello = encode(Hello{});
    EXPECT_FALSE(decode<Hello>(std::span(hello).first(3)));
}

// What a message decodes into is held to the memory the decoding is allowed:
// a chunk table of two entries takes their bytes in memory, and one byte less
// is refused, as a count of entries beyond what the bytes can hold is.
TEST(Wire, WhatAMessageDecodesIntoIsHeldToTheMemoryAllowed) {
    const std::vector<std::byte> whole = encode(full_answer());
    EXPECT_TRUE(decode<RunAnswer>(whole));
    // Every list of the answer takes memory: the record's and the table's.
    std::uint64_t least = 0;
    for (std::uint64_t memory = 1; memory < (1u << 20); memory *= 2)
        if (decode<RunAnswer>(whole, memory)) {
            least = memory;
            break;
        }
    ASSERT_GT(least, 2 * sizeof(ChunkEntry));
    EXPECT_FALSE(decode<RunAnswer>(whole, 2 * sizeof(ChunkEntry)));
}
