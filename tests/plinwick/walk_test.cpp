// The decoders count the values of a blob before parsing it, from a table
// of the schema's fields. Here that count is checked against the one read
// from the schema's descriptors by plinwick_descriptor_walk (the full
// protobuf runtime, in a child process): on messages of every field, on
// malformed and truncated bytes, and on a real index of scip-typescript.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "plinwick/plinwick.hpp"
#include "plinwick/scip.pb.h"
#include "support/paths.hpp"
#include "support/temp_repo.hpp"

namespace trevik::plinwick {
namespace {

using test_support::TempDir;
using namespace std::string_literals;

struct Sample {
  std::string label;
  bool document;  // else a SymbolInformation
  std::string bytes;
};

// The table count and the descriptor count of every sample agree.
void expect_walks_agree(const std::vector<Sample>& samples) {
  TempDir dir;
  std::vector<std::string> argv = {test_support::test_program("plinwick_descriptor_walk").string(),
                                   test_support::test_program("plinwick_scip_schema.desc").string()};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto path = dir / std::to_string(i);
    test_support::write_file(path, samples[i].bytes);
    argv.push_back(samples[i].document ? "scip.Document" : "scip.SymbolInformation");
    argv.push_back(path.string());
  }
  const common::RunResult run = common::run_process(argv);
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  const std::vector<std::string> lines = common::splitlines(run.stdout_data);
  ASSERT_EQ(lines.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    const std::size_t counted = s.document ? detail::document_values(s.bytes)
                                           : detail::symbol_information_values(s.bytes);
    EXPECT_EQ(std::to_string(counted), lines[i]) << s.label;
  }
}

void fill_occurrence(scip::Occurrence& occ, int variant) {
  occ.set_symbol("scip-python python pkg 1.0 mod/f" + std::to_string(variant) + "().");
  occ.set_symbol_roles(variant);
  occ.set_syntax_kind(3);
  occ.add_override_documentation("doc");
  occ.add_override_documentation("more");
  switch (variant % 3) {
    case 0:
      for (int v : {1, 200, 70000}) occ.add_range(v);
      for (int v : {0, 1, 5, 300}) occ.add_enclosing_range(v);
      break;
    case 1:
      occ.mutable_single_line_range()->set_line(4);
      occ.mutable_single_line_range()->set_end_character(9);
      occ.mutable_multi_line_enclosing_range()->set_end_line(12);
      break;
    default:
      occ.mutable_multi_line_range()->set_start_line(2);
      occ.mutable_single_line_enclosing_range()->set_start_character(1);
      occ.add_range(-1);  // ten varint bytes
      break;
  }
  scip::Diagnostic& diagnostic = *occ.add_diagnostics();
  diagnostic.set_severity(scip::Warning);
  diagnostic.set_code("E1");
  diagnostic.set_message("unused");
  diagnostic.set_source("checker");
  diagnostic.add_tags(scip::Unnecessary);
  diagnostic.add_tags(scip::Deprecated);
  occ.add_diagnostics()->set_message("second");
}

// A symbol whose every field is set, with a signature of two occurrences.
scip::SymbolInformation full_symbol(int variant) {
  scip::SymbolInformation info;
  info.set_symbol("scip-python python pkg 1.0 mod/C" + std::to_string(variant) + "#");
  info.add_documentation("A class.");
  info.add_documentation("```python\nclass C\n```");
  info.set_kind(scip::SymbolInformation::Class);
  info.set_display_name("C");
  info.set_enclosing_symbol("scip-python python pkg 1.0 mod/");
  scip::Relationship& base = *info.add_relationships();
  base.set_symbol("scip-python python pkg 1.0 mod/Base#");
  base.set_is_implementation(true);
  base.set_is_reference(true);
  info.add_relationships()->set_is_type_definition(true);
  scip::Signature& signature = *info.mutable_signature_documentation();
  signature.set_language("python");
  signature.set_text("class C(Base): ...");
  fill_occurrence(*signature.add_occurrences(), variant);
  fill_occurrence(*signature.add_occurrences(), variant + 1);
  return info;
}

scip::Document full_document() {
  scip::Document document;
  document.set_relative_path("mod.py");
  document.set_language("python");
  document.set_text("class C(Base): ...\n");
  document.set_position_encoding(scip::UTF8CodeUnitOffsetFromLineStart);
  for (int variant = 0; variant < 3; ++variant) fill_occurrence(*document.add_occurrences(), variant);
  *document.add_symbols() = full_symbol(0);
  *document.add_symbols() = full_symbol(2);
  return document;
}

TEST(ValueCountTest, TableAndDescriptorsAgreeOnEveryFieldAndOnMalformedBytes) {
  const std::string document = full_document().SerializeAsString();
  const std::string symbol = full_symbol(1).SerializeAsString();
  // Each as both types, then bytes the schema does not describe.
  std::vector<std::pair<std::string, std::string>> messages = {
      {"full document", document},
      {"full symbol", symbol},
      {"unknown field of each wire type",
       "\x78\x01\x79\x01\x02\x03\x04\x05\x06\x07\x08\x7a\x02"s + "ab" + "\x7d\x01\x02\x03\x04"},
      {"unknown group holding fields", "\x7b\x08\x01\x12\x02\x08\x01\x7b\x7c\x7c\x12\x00"s},
      {"groups deeper than the nesting bound", std::string(150, '\x7b') + "\x12\x00"s},
      {"end-group tag at the top", "\x12\x00\x7c\x12\x00"s},
      {"message fields as varints", "\x10\x05\x18\x06\x22\x00"s},
      // An occurrence whose range is a plain varint, whose roles are
      // length-delimited, and whose diagnostic holds a packed tag list.
      {"wire types the schema does not give",
       "\x12\x10\x08\x05\x1a\x02"s + "ab" + "\x32\x06\x2a\x04\x01\x02\x80\x01\x28\x01"s},
      {"packed list ending inside a varint", "\x12\x04\x0a\x02\x01\x80"s},
      {"length beyond the end", "\x12\x7f\x0a\x01\x01"s},
      {"empty", ""},
  };
  // Every prefix of both full messages: the walks stop at the same point.
  for (const auto& [label, bytes] : {std::pair{"document", document}, std::pair{"symbol", symbol}}) {
    for (std::size_t n = 1; n < bytes.size(); ++n) {
      messages.push_back({std::string(label) + " cut at " + std::to_string(n), bytes.substr(0, n)});
    }
  }
  std::vector<Sample> samples;
  for (const auto& [label, bytes] : messages) {
    samples.push_back({label + " as document", true, bytes});
    samples.push_back({label + " as symbol", false, bytes});
  }
  // Not vacuous: the full messages count every nested value.
  EXPECT_GT(detail::document_values(document), 150u);
  EXPECT_GT(detail::symbol_information_values(symbol), 50u);
  expect_walks_agree(samples);
}

TEST(ValueCountTest, TableAndDescriptorsAgreeOnARealIndex) {
  test_support::GitRepo repo;
  repo.commit_files({
      {"tsconfig.json", R"({"compilerOptions": {"target": "es2020", "module": "commonjs", "strict": true}})"},
      {"src/shape.ts", "/** A plane figure. */\nexport interface Shape {\n  /** Its area. */\n  area(): number;\n}\n"},
      {"src/square.ts",
       "import { Shape } from \"./shape\";\n\n/** A square of a given side. */\n"
       "export class Square implements Shape {\n  constructor(private side: number) {}\n"
       "  area(): number {\n    return this.side * this.side;\n  }\n}\n"},
      {"src/main.ts", "import { Square } from \"./square\";\n\nexport const total = new Square(2).area();\n"
                      "console.log(total.toFixed(2));\n"},
  });
  TempDir out;
  const char* path = std::getenv("PATH");
  const common::RunResult run = common::run_process(
      {"scip-typescript", "index", "--output", (out / "index.scip").string()},
      {.cwd = repo.root(),
       .env = {{"PATH", test_support::bin_dir().string() + ":" + (path ? path : "")}},
       .timeout = std::chrono::seconds(600)});
  ASSERT_EQ(run.returncode, 0) << run.stdout_data << run.stderr_data;
  scip::Index index;
  ASSERT_TRUE(index.ParseFromString(test_support::read_file(out / "index.scip")));
  ASSERT_EQ(index.documents_size(), 3);

  std::vector<Sample> samples;
  for (const scip::Document& document : index.documents()) {
    const std::string bytes = document.SerializeAsString();
    // At least a tag and a range of three for each occurrence.
    EXPECT_GT(detail::document_values(bytes), 4u * static_cast<std::size_t>(document.occurrences_size()));
    samples.push_back({document.relative_path(), true, bytes});
    for (const scip::SymbolInformation& info : document.symbols()) {
      samples.push_back({info.symbol(), false, info.SerializeAsString()});
    }
  }
  for (const scip::SymbolInformation& info : index.external_symbols()) {
    samples.push_back({info.symbol(), false, info.SerializeAsString()});
  }
  expect_walks_agree(samples);
}

}  // namespace
}  // namespace trevik::plinwick
