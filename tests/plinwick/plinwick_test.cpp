/*
 * Checks the path from a compressed SCIP blob to plain values: a zstd frame is decompressed under
 * a size bound, then the protobuf message inside is decoded under a bound on its values into
 * occurrences or relationships. A failure at either stage must surface as OccurrenceDecodeError,
 * whose message starts with the stage that failed and whose cause holds the lower-level exception.
 * Most blobs come from the test support builders; malformed and oversized messages are written as
 * wire bytes by hand. The later tests cover helpers that need no blob: range conversion, kind
 * names, role bits and the package part of a symbol.
 */
#include "plinwick/plinwick.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <unordered_set>

#include "common/sqlite.hpp"
#include "plinwick/scip.pb.h"
#include "support/converter_db.hpp"
#include "support/errors.hpp"
#include "support/temp_repo.hpp"

namespace trevik::plinwick {
namespace {

using test_support::ConverterOccurrence;
using test_support::ConverterRelationship;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Ints = std::vector<std::int32_t>;

// The message of the OccurrenceDecodeError that `f` raises.
template <class F>
std::string decode_error(F&& f) {
  return test_support::raised_message<OccurrenceDecodeError>(f, "OccurrenceDecodeError");
}

// A typed range beats a packed one: "typed wins" carries both and must give 3, 4, 9. The packed
// form is used when no typed one is set, and enclosing ranges follow the same rule. Decoding does
// not judge the length, so five numbers pass through unchanged and a missing range becomes an
// empty list; scip_range_to_positions is what refuses them.
TEST(DecodeOccurrencesTest, PicksTheRangeEncodingNewestFirst) {
  const std::string blob = test_support::occurrences_blob({
      {.range = {3, 4, 9}, .symbol = "typed wins", .packed_range = {1, 2, 3, 4}},
      {.range = {1, 0, 5, 2}, .symbol = "multi"},
      {.symbol = "packed", .packed_range = {7, 1, 9}},
      {.symbol = "five", .packed_range = {1, 2, 3, 4, 5}},
      {.symbol = "none"},
      {.symbol = "typed enclosing", .enclosing_range = {0, 0, 9, 1}, .packed_enclosing_range = {4, 4, 4}},
      {.symbol = "packed enclosing", .packed_enclosing_range = {2, 0, 3}},
  });
  const auto occurrences = decode_occurrences(blob);
  ASSERT_EQ(occurrences.size(), 7u);
  const std::vector<std::pair<Ints, Ints>> expected = {
      {{3, 4, 9}, {}}, {{1, 0, 5, 2}, {}}, {{7, 1, 9}, {}}, {{1, 2, 3, 4, 5}, {}},
      {{}, {}},        {{}, {0, 0, 9, 1}}, {{}, {2, 0, 3}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(occurrences[i].symbol);
    EXPECT_EQ(occurrences[i].range, expected[i].first);
    EXPECT_EQ(occurrences[i].enclosing_range, expected[i].second);
  }
}

TEST(DecodeOccurrencesTest, KeepsOrderRolesAndDuplicates) {
  const ConverterOccurrence def{.range = {2, 0, 3}, .symbol = "s m p v f().", .symbol_roles = 9};
  const ConverterOccurrence local{.range = {1, 0, 1}, .symbol = "local 4", .symbol_roles = 8};
  const auto occurrences = decode_occurrences(test_support::occurrences_blob({def, local, def}));
  const ScipOccurrence first{.range = {2, 0, 3}, .symbol = "s m p v f().", .symbol_roles = 9};
  const ScipOccurrence second{.range = {1, 0, 1}, .symbol = "local 4", .symbol_roles = 8};
  EXPECT_EQ(occurrences, (std::vector<ScipOccurrence>{first, second, first}));
  EXPECT_EQ(std::hash<ScipOccurrence>{}(occurrences[0]), std::hash<ScipOccurrence>{}(occurrences[2]));
  // The list keeps both copies of the definition, while the set folds them into one, which needs
  // equality and hash to agree.
  EXPECT_EQ((std::unordered_set<ScipOccurrence>(occurrences.begin(), occurrences.end()).size()), 2u);
}

TEST(DecodeOccurrencesTest, ReadsTheConverterChunkColumn) {
  test_support::TempDir dir;
  const std::string sym = "scip-python python pkg 1.0 mod/f().";
  test_support::ConverterIndex index;
  index.documents = {{.relative_path = "mod.py",
                      .occurrences = {{.range = {5, 4, 5}, .symbol = sym, .symbol_roles = 8},
                                      {.symbol = sym, .symbol_roles = 1, .packed_range = {1, 4, 5}}}}};
  test_support::write_converter_db(dir / "index.db", index);
  auto db = common::Database::open(dir / "index.db", common::Database::Mode::ReadOnly);
  auto stmt = db.prepare("SELECT occurrences FROM chunks");
  ASSERT_TRUE(stmt.step());
  const auto occurrences = decode_occurrences(stmt.column_blob(0));
  ASSERT_EQ(occurrences.size(), 2u);
  EXPECT_EQ(occurrences[0].range, (Ints{1, 4, 5}));  // sorted by range
  EXPECT_TRUE(occurrences[0].is_definition());
  EXPECT_EQ(occurrences[1].range, (Ints{5, 4, 5}));
  EXPECT_FALSE(occurrences[1].is_definition());
}

TEST(DecodeRelationshipsTest, CopiesEveryField) {
  // The second entry sets exactly the flags that the first leaves false, so each flag is seen both
  // set and unset.
  const std::vector<ConverterRelationship> specs = {
      {.symbol = "s m p v Base#", .is_implementation = true},
      {.symbol = "s m p v Other#", .is_reference = true, .is_type_definition = true, .is_definition = true},
  };
  const auto relationships = decode_relationships(test_support::relationships_blob(specs));
  EXPECT_EQ(relationships, (std::vector<ScipRelationship>{
                               {.symbol = "s m p v Base#", .is_implementation = true},
                               {.symbol = "s m p v Other#",
                                .is_reference = true,
                                .is_type_definition = true,
                                .is_definition = true},
                           }));
}

TEST(DecodeTest, EmptyMessagesGiveEmptyLists) {
  // An empty message has no bytes, yet its compressed form is still a complete frame. That makes
  // it valid input, unlike the blob of no bytes refused in the next test.
  const std::string empty_frame = test_support::zstd_stream_compress("");
  EXPECT_TRUE(decode_occurrences(empty_frame).empty());
  EXPECT_TRUE(decode_relationships(empty_frame).empty());

  scip::SymbolInformation info;
  info.set_symbol("s m p v C#");
  info.set_kind(scip::SymbolInformation::Class);
  // Other fields being set does not matter: without relationships the result is an empty list, not
  // an error.
  EXPECT_TRUE(decode_relationships(test_support::zstd_stream_compress(info.SerializeAsString())).empty());
}

TEST(DecodeTest, ZstdFailuresAreReportedWithTheirCause) {
  const std::string frame = test_support::occurrences_blob({{.range = {1, 2, 3}, .symbol = "x"}});
  // "not zstd" is a well-formed protobuf field (tag, length 3, three bytes) that was not
  // compressed. "trailing garbage" begins with a whole valid frame, so the decoder must also look
  // at what follows the frame's end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not zstd", "\x0a\x03xyz"},
      {"truncated", frame.substr(0, frame.size() - 3)},
      {"trailing garbage", frame + "garbage"},
  };
  for (const auto& [name, blob] : cases) {
    SCOPED_TRACE(name);
    for (int which = 0; which < 2; ++which) {
      try {
        // The casts to void give both branches one type, since the two functions return different
        // lists.
        which == 0 ? (void)decode_occurrences(blob) : (void)decode_relationships(blob);
        ADD_FAILURE() << "decoded";
      } catch (const OccurrenceDecodeError& e) {
        EXPECT_THAT(e.what(), StartsWith("zstd decompression failed: "));
        // The prefix alone is not enough: some text naming the reason must follow it.
        EXPECT_GT(std::string(e.what()).size(), std::string("zstd decompression failed: ").size());
        ASSERT_TRUE(e.cause());
        // Rethrowing is how the type of a stored exception_ptr can be checked.
        EXPECT_THROW(std::rethrow_exception(e.cause()), detail::ZstdError);
      }
      // The thread's decoder, left mid-frame by the failure, decodes the next
      // blob from its start.
      EXPECT_EQ(decode_occurrences(frame).size(), 1u);
    }
  }
}

TEST(DecodeTest, ProtobufFailureIsChainedToTheParseError) {
  // Field 2 (occurrences) announced as 100 bytes long, only 3 present.
  const std::string blob = test_support::zstd_stream_compress(std::string("\x12\x64xyz", 5));
  try {
    decode_occurrences(blob);
    FAIL() << "decoded";
  } catch (const OccurrenceDecodeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "protobuf decode failed: Error parsing message with type 'scip.Document'");
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), detail::DecodeError);
  }
  // The announced length runs past the end of the data, so the same bytes fail for the other
  // message type as well.
  EXPECT_THAT(decode_error([&] { decode_relationships(blob); }), StartsWith("protobuf decode failed: "));
}

TEST(DecodeTest, InvalidUtf8InAStringFieldFailsWithoutWritingToStderr) {
  // An occurrence, and a relationship, whose symbol is the lone byte 0xff.
  const std::string occurrences = test_support::zstd_stream_compress(std::string("\x12\x03\x12\x01\xff", 5));
  // Tag 0x22 is field 4 with a length; its three bytes are tag 0x0a (field 1), length 1 and the
  // bad byte. The explicit size 5 fixes how many bytes are taken.
  const std::string relationships =
      test_support::zstd_stream_compress(std::string("\x22\x03\x0a\x01\xff", 5));
  ::testing::internal::CaptureStderr();
  // Both decodes run inside one capture, so output from either would show up in the check below.
  const std::string occurrence_error = decode_error([&] { decode_occurrences(occurrences); });
  const std::string relationship_error = decode_error([&] { decode_relationships(relationships); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(occurrence_error, StartsWith("protobuf decode failed: "));
  EXPECT_THAT(relationship_error, StartsWith("protobuf decode failed: "));
}

// A streamed frame of `size` zero bytes, written piecewise (no content size).
std::string zero_frame(std::size_t size) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  // With the flag off the header does not announce the size, so a decoder cannot refuse the frame
  // up front and has to count the output as it comes.
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, 1);
  const std::string zeros(1 << 20, '\0');
  std::string out(1 << 16, '\0');
  std::string frame;
  std::size_t left = size;
  // Feeds at most 1 MiB a round and ends the frame in the round that uses up the size. For
  // 100000000 bytes that is 95 full pieces and a last one of 385280. A size of zero still gives
  // one round and so a valid empty frame.
  for (;;) {
    const std::size_t piece = std::min(left, zeros.size());
    left -= piece;
    ZSTD_inBuffer in{zeros.data(), piece, 0};
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    std::size_t remaining;
    // One call may not fit its output in the buffer. When ending, the loop runs until zstd reports
    // nothing left to flush, or the frame would lack its tail; before that it is enough that the
    // piece was consumed.
    do {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      remaining = ZSTD_compressStream2(ctx.get(), &ob, &in, mode);
      frame.append(out.data(), ob.pos);
    } while (mode == ZSTD_e_end ? remaining != 0 : in.pos < in.size);
    if (left == 0) return frame;
  }
}

TEST(DecodeTest, OutputIsBoundedAtOneHundredMillionBytes) {
  const std::string at_limit = zero_frame(MAX_DECOMPRESSED_BYTES);
  // Makes sure the size really is hidden, so that the next two checks test the counting of output
  // and not a header.
  EXPECT_EQ(ZSTD_getFrameContentSize(at_limit.data(), at_limit.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(decompress_blob(at_limit).size(), MAX_DECOMPRESSED_BYTES);
  EXPECT_THAT(decode_error([] { decompress_blob(zero_frame(MAX_DECOMPRESSED_BYTES + 1)); }),
              AllOf(StartsWith("zstd decompression failed: "), HasSubstr("100000000")));
}

TEST(DecodeTest, FrameEndingAtAnOutputPieceBoundaryDecodes) {
  // A small blob's output is read in pieces of 4096 bytes, then doubled:
  // frames whose content ends exactly where a piece ends, and either side.
  for (const std::size_t size : {4095u, 4096u, 4097u, 8192u, 16384u, 65536u, 131072u}) {
    SCOPED_TRACE(size);
    const std::string frame = zero_frame(size);
    // Zeros compress to very little at any length. This holds the input to the small blobs whose
    // output pieces the sizes above are chosen for.
    ASSERT_LT(frame.size(), 512u);
    EXPECT_EQ(decompress_blob(frame), std::string(size, '\0'));
  }
}

TEST(DecodeTest, ValuesPerBlobAreBounded) {
  // Each case: repeated wire bytes of one value, so that the blob decodes into
  // exactly `values` values.
  struct Case {
    std::string label;
    // Picks the decoder, and with it the message type that the error must name.
    bool occurrences;
    std::string prefix;  // before the repeated value
    std::string value;
  };
  // Encodes a protobuf varint: seven bits a byte, lowest first, with the high bit set on all but
  // the last. For 300 the bytes are 0xac and 0x02. The do loop gives zero its one byte.
  const auto varint = [](std::size_t n) {
    std::string out;
    do {
      out.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
      n >>= 7;
    } while (n != 0);
    return out;
  };
  const std::size_t over = MAX_DECODED_VALUES + 1;
  // The prefixes announce lengths that must match the repeated bytes exactly, or the blob would
  // fail as malformed instead. A diagnostic takes two bytes, hence 2 * over. For the packed range,
  // 1000001 needs a varint of three bytes, so the occurrence is 1000001 + 1 + 3 = 1000005 bytes
  // long.
  const std::vector<Case> cases = {
      {"empty occurrences", true, "", std::string("\x12\x00", 2)},
      {"empty relationships", false, "", std::string("\x22\x00", 2)},
      {"unknown varint fields", true, "", std::string("\x78\x01", 2)},
      // One occurrence holding empty diagnostics (field 6).
      {"nested diagnostics", true, "\x12" + varint(2 * over), std::string("\x32\x00", 2)},
      // One occurrence whose packed range (field 1) holds that many numbers.
      {"packed range values", true, "\x12" + varint(over + 1 + varint(over).size()) + "\x0a" + varint(over),
       std::string("\x01", 1)},
  };
  for (const auto& c : cases) {
    std::string bytes = c.prefix;
    for (std::size_t i = 0; i < over; ++i) bytes += c.value;
    const std::string blob = test_support::zstd_stream_compress(bytes);
    // The blob is small and expands to two megabytes or so at most, far below the output bound, so
    // it must be the count of values that stops it.
    EXPECT_LT(blob.size(), 16384u) << c.label;
    const std::string error = c.occurrences ? decode_error([&] { decode_occurrences(blob); })
                                            : decode_error([&] { decode_relationships(blob); });
    EXPECT_THAT(error, AllOf(StartsWith("protobuf decode failed: more than 1000000 values in one "),
                             HasSubstr(c.occurrences ? "scip.Document" : "scip.SymbolInformation")))
        << c.label;
  }
  // Below the bound the same shape decodes.
  std::string bytes;
  // An empty occurrence still counts as one, so 1000 of them give 1000 entries.
  for (int i = 0; i < 1000; ++i) bytes += std::string("\x12\x00", 2);
  EXPECT_EQ(decode_occurrences(test_support::zstd_stream_compress(bytes)).size(), 1000u);
}

// Three numbers mean a range within one line, so the start line is repeated as the end line: 3, 4,
// 9 becomes 3, 4, 3, 9. An end before its start, as in 5, 10, 2, is passed on and not refused.
TEST(RangeTest, PackedRangesBecomePositions) {
  const std::vector<std::pair<Ints, std::array<std::int32_t, 4>>> cases = {
      {{3, 4, 9}, {3, 4, 3, 9}},
      {{1, 0, 5, 2}, {1, 0, 5, 2}},
      {{5, 10, 2}, {5, 10, 5, 2}},
      {{0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const auto& [range, positions] : cases) EXPECT_EQ(scip_range_to_positions(range), positions);
}

// The pair -1, -2 breaks both rules and is reported for its length, which fixes the order of the
// checks. The messages write ranges as Python tuples, so a single number keeps its trailing comma.
TEST(RangeTest, RefusesOtherLengthsBeforeNegativeValues) {
  const std::vector<std::pair<Ints, std::string>> cases = {
      {{}, "unexpected range length 0: ()"},
      {{7}, "unexpected range length 1: (7,)"},
      {{-1, -2}, "unexpected range length 2: (-1, -2)"},
      {{1, 2, 3, 4, 5}, "unexpected range length 5: (1, 2, 3, 4, 5)"},
      {{5, -1, 9}, "negative position in range: (5, -1, 9)"},
      {{0, 0, 0, -3}, "negative position in range: (0, 0, 0, -3)"},
  };
  for (const auto& [range, message] : cases) {
    // The init-capture gives the lambda an ordinary reference, since not all compilers let a
    // structured binding be captured directly.
    EXPECT_EQ(decode_error([&range = range] { scip_range_to_positions(range); }), message);
  }
}

TEST(KindNameTest, NamesComeFromTheSchema) {
  // Numbers without a name, such as 83 between two named kinds, give no value. The case of 1
  // shifted by 40 guards against narrowing: its low 32 bits are all zero, so cut down to 32 bits
  // it would wrongly come out as UnspecifiedKind.
  const std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {0, "UnspecifiedKind"},
      {7, "Class"},
      {17, "Function"},
      {26, "Method"},
      {82, "StaticVariable"},
      {83, std::nullopt},
      {84, "Extension"},
      {86, "Concept"},
      {87, std::nullopt},
      {-1, std::nullopt},
      {std::int64_t{1} << 40, std::nullopt},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(kind_name(kind), name) << kind.value_or(-999);
}

TEST(SymbolRolesTest, BitsAndDefinitionTest) {
  EXPECT_EQ((std::vector<int>{SymbolRoles::UNSPECIFIED, SymbolRoles::DEFINITION, SymbolRoles::IMPORT,
                              SymbolRoles::WRITE_ACCESS, SymbolRoles::READ_ACCESS, SymbolRoles::GENERATED,
                              SymbolRoles::TEST, SymbolRoles::FORWARD_DEFINITION}),
            (std::vector<int>{0, 1, 2, 4, 8, 16, 32, 64}));
  // Only the lowest bit decides, whatever else is set: 9 is 8 + 1 and counts as a definition,
  // while 64, a forward definition, does not.
  for (const auto& [roles, definition] :
       std::vector<std::pair<int, bool>>{{1, true}, {9, true}, {0, false}, {8, false}, {64, false}}) {
    EXPECT_EQ(ScipOccurrence{.symbol_roles = roles}.is_definition(), definition) << roles;
  }
}

TEST(SymbolPackageTest, TokensAreBacktickAware) {
  using Tokens = std::vector<std::string>;
  // Runs of spaces separate tokens, but a tab does not. A backtick quotes only at the start of a
  // token, so a`b stays whole, and the closing one ends the token even with no space after it.
  // Without a closing backtick the rest of the text becomes one token that keeps its opening
  // backtick. An empty pair gives one empty token, whereas empty text gives none.
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {"a  b   c", {"a", "b", "c"}},
      {"  a", {"a"}},
      {"a b c d e f", {"a", "b", "c", "d"}},
      {"a\tb c", {"a\tb", "c"}},
      {"`x y` z", {"x y", "z"}},
      {"`x`y z", {"x", "y", "z"}},
      {"a`b c", {"a`b", "c"}},
      {"a `x y", {"a", "`x y"}},
      {"``", {""}},
      {"", {}},
  };
  for (const auto& [text, tokens] : cases) {
    // The limit of 4 drops what follows, so e and f are lost and not joined to the last token.
    EXPECT_EQ(detail::split_backtick_aware_tokens(text, 4), tokens) << text;
  }
  EXPECT_EQ(detail::split_backtick_aware_tokens("a b", 0), Tokens{});
  EXPECT_EQ(detail::split_backtick_aware_tokens("a b", -1), Tokens{});
}

TEST(SymbolPackageTest, PackageOfASymbol) {
  // The package is the second, third and fourth token, so a symbol with fewer than four has none.
  // A dot as the third token also means no package, even in backticks, because they are gone by
  // then; in the second or fourth place it is kept as it stands. Nothing needs to follow the
  // fourth token.
  const std::vector<std::pair<std::string, std::optional<SymbolPackage>>> cases = {
      {"local 12", std::nullopt},
      {"local", std::nullopt},
      {"", std::nullopt},
      {"s m n", std::nullopt},
      {"s m . v d/", std::nullopt},
      {"s m `.` v d/", std::nullopt},
      {"s . n . d/", SymbolPackage{".", "n", "."}},
      {"s m n v", SymbolPackage{"m", "n", "v"}},
      {"s m `my pkg` 1.0 `a b`/", SymbolPackage{"m", "my pkg", "1.0"}},
      {"scip-typescript npm @types/node 20.1.0 `fs.d.ts`/", SymbolPackage{"npm", "@types/node", "20.1.0"}},
  };
  for (const auto& [symbol, package] : cases) EXPECT_EQ(parse_symbol_package(symbol), package) << symbol;
  EXPECT_EQ(std::hash<SymbolPackage>{}({"m", "n", "v"}), std::hash<SymbolPackage>{}({"m", "n", "v"}));
}

}  // namespace
}  // namespace trevik::plinwick
