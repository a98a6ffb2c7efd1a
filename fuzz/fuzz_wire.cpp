// An answer of the reader process as harvo receives it: decoded, and when it
// decodes, its stored values checked and decoded as counts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nexus/chunk_checks.h"
#include "nexus/reader_protocol.h"
#include "nexus/values_decoder.h"
#include "nexus/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace harvo;
    const auto bytes = std::as_bytes(std::span(data, size));
    std::optional<RunAnswer> answer = decode<RunAnswer>(bytes);
    if (!answer || !answer->counts) return 0;
    StoredValues& stored = *answer->counts;
    // The bytes the answer would carry: whatever is left of the input, repeated.
    stored.bytes = SharedBytes::adopt(std::vector<std::byte>(bytes.begin(), bytes.end()));
    if (check_handed_over(stored) || stored.values() > (std::uint64_t{1} << 22)) return 0;
    std::vector<std::int32_t> counts(static_cast<std::size_t>(stored.values()));
    (void)decode_counts(stored, counts, ThreadCount::of(1));
    return 0;
}
