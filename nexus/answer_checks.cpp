/*
 * Checks a reader's answer to a request that harvo made, and takes the values the answer hands
 * over. check_answer first pairs the answer with the awaited request, then compares the declared
 * extents with those of its values, and then calls take_values. take_values checks how the values
 * arrive (none, held back, inside the answer, or in a memory file) and accounts their bytes
 * against the grant and against what harvo holds. It then adopts the in-answer bytes or takes the
 * sealed memory file. A reader's inconsistency comes back as reader_failed with the malformed
 * detail and a phrase naming it; memory shortages come back as no_memory.
 */
#include "nexus/answer_checks.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace harvo {

namespace {

using Kind = ReadProblem::Kind;
using Detail = ReadProblem::Detail;

// Whether the answer naming request `request` is the one awaited.
Problem check_paired(std::uint64_t request, const Awaited& w) {
    // An answered of 0 counts as no answer yet; this test runs first so that a repeated answer
    // gets its own message rather than "another request".
    if (w.answered != 0 && request == w.answered) return malformed_answer("a second answer to one request");
    if (request != w.number) return malformed_answer("an answer to another request");
    if (!w.taken_up) return malformed_answer("an answer to a request it had not taken up");
    return std::nullopt;
}

}  // namespace

ReadProblem malformed_answer(std::string what) {
    return ReadProblem{Kind::reader_failed, Detail::malformed}.naming(std::move(what));
}

Problem take_values(std::optional<StoredValues>& values, Handover& h, Descriptor& passed, Taking& t) {
    using Way = Handover::Way;
    // Only the memory-file way may come with a descriptor; one passed with any other way is
    // refused.
    if (h.way != Way::memory_file && passed) return malformed_answer("a memory file it does not announce");
    // These two ways carry bytes, so they need a description of the values the bytes fill.
    const bool fetched = h.way == Way::in_answer || h.way == Way::memory_file;
    if (fetched && !values) return malformed_answer("bytes of no values");
    if (values) {
        lay_out_chunks(*values);
        // What harvo holds of the table while the answer is used.
        if (!t.held.resize(saturated_product(values->chunks.size(), sizeof(ChunkEntry))))
            return ReadProblem{Kind::no_memory, Detail::answer};
    }
    switch (h.way) {
        case Way::none:
        case Way::held_back:
            // Values that are not handed over must bring no bytes, and the length checks below are
            // skipped.
            if (!h.in_answer.empty()) return malformed_answer("bytes of values it does not hand over");
            return std::nullopt;
        case Way::in_answer:
            // The length must be nonzero, equal to the bytes actually carried, and no more than
            // protocol::kMostInAnswer.
            if (h.bytes == 0 || h.in_answer.size() != h.bytes || h.bytes > protocol::kMostInAnswer)
                return malformed_answer("values of another length than it says");
            break;
        case Way::memory_file:
            if (!passed) return malformed_answer("no memory file for its values");
            if (!h.in_answer.empty()) return malformed_answer("values both in the answer and in a memory file");
            break;
    }
    // Only in_answer and memory_file reach this point, and both were refused above without values,
    // so values is set here.
    if (h.bytes != values->stored_bytes()) return malformed_answer("values of another length than their storage");
    if (!t.grant.unlimited() && h.bytes > t.grant.values) return malformed_answer("values beyond what it was granted");
    // Bytes mapped are the memory file's own pages: what was granted for
    // them is harvo's now. Bytes read are a copy, beside the file until it goes.
    if (h.way == Way::memory_file && SharedBytes::mapped(h.bytes, t.pool))
        (void)t.granted.resize(t.granted.bytes() - std::min(t.granted.bytes(), h.bytes));
    if (!t.held.resize(saturated_sum(t.held.bytes(), h.bytes)))
        return ReadProblem{Kind::no_memory, Detail::hold_values}.figures(
            saturated_sum(h.bytes, saturated_product(values->values(), sizeof(std::int32_t))));
    if (h.way == Way::in_answer) {
        values->bytes = SharedBytes::adopt(std::move(h.in_answer));
        return std::nullopt;
    }
    SharedBytes::Taken m = SharedBytes::take_sealed(passed.release(), h.bytes, t.pool);
    switch (m.refusal) {
        case SharedBytes::Refusal::none:
            values->bytes = std::move(m.bytes);
            return std::nullopt;
        case SharedBytes::Refusal::not_sealed:
            return malformed_answer("a memory file that cannot be sealed against change");
        case SharedBytes::Refusal::too_short:
            return malformed_answer("a memory file shorter than it says");
        case SharedBytes::Refusal::no_memory:
            break;
    }
    // A no_memory refusal from take_sealed falls out of the switch into this problem.
    return ReadProblem{Kind::no_memory, Detail::hold_values}.figures(h.bytes);
}

Problem check_answer(RunAnswer& a, const Awaited& w, Descriptor& passed, Taking& t) {
    if (Problem p = check_paired(a.request, w)) return p;
    // The record must name the same file the awaited request asked for.
    if (a.record.filename != w.file) return malformed_answer("the record of another file than the one asked");
    if (a.counts) {
        const std::vector<std::uint64_t> dims{static_cast<std::uint64_t>(a.record.nframes),
                                              static_cast<std::uint64_t>(a.record.nx),
                                              static_cast<std::uint64_t>(a.record.nz)};
        // Negative extents are tested here because the casts above would turn -1 into a huge
        // unsigned value.
        if (a.record.nframes < 0 || a.record.nx < 0 || a.record.nz < 0 || a.counts->dims != dims)
            return malformed_answer("counts of other extents than its record's");
    }
    return take_values(a.counts, a.handover, passed, t);
}

Problem check_answer(TableAnswer& a, const Awaited& w, Descriptor& passed, Taking& t) {
    if (Problem p = check_paired(a.request, w)) return p;
    // Values, when present, must have exactly the table's extents.
    if (a.values && a.values->dims != a.dims) return malformed_answer("values of other extents than its table's");
    return take_values(a.values, a.handover, passed, t);
}

}  // namespace harvo
