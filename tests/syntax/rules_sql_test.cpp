// SQL declarations: the objects that CREATE statements make.
#include <gtest/gtest.h>

#include "declaration_table.hpp"

namespace trevik::syntax::testing {
namespace {

// Pins down the rows yielded for SQL, where the target of a CREATE statement becomes a TYPE row
// without a parent, functions included. Names are cut to their last part, so the schema in front
// of a table is dropped rather than used as a qualifier. Snippets cover the kinds of target and
// the statements that yield nothing, and the billing.sql sample shows that extraction carries on
// past a function body the grammar cannot parse.
class SqlRules : public ::testing::TestWithParam<DeclCase> {};

TEST_P(SqlRules, YieldsTheDeclarations) { expect_case("sql", GetParam(), "db/schema.sql"); }

// The column points at the last part of the reference: in "CREATE TABLE db.sch.t" it is 13 + 7 =
// 20. Because the schema is dropped, tables of the same name in two schemas would differ only by
// position. The unfinished CREATE FUNCTION case sets STATE_PARTIAL explicitly, and its DROP TABLE
// must not add a row even though the rest of that file is read with errors. The last case expects
// an empty list, so CREATE INDEX counts as no declaration.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlRules,
    ::testing::Values(DeclCase{"table_is_named_by_the_last_part_of_its_reference",
                               "CREATE TABLE public.users (id int);\nCREATE TABLE db.sch.t (x int);\n",
                               {{"TYPE", "users", "", 0, 20}, {"TYPE", "t", "", 1, 20}}},
                      DeclCase{"views_types_and_functions_are_types",
                               "CREATE VIEW active AS SELECT 1;\n"
                               "CREATE MATERIALIZED VIEW stats AS SELECT 1;\n"
                               "CREATE TYPE mood AS ENUM ('a', 'b');\n"
                               "CREATE FUNCTION total() RETURNS int AS $$ SELECT 1 $$ LANGUAGE sql;\n",
                               {{"TYPE", "active", "", 0, 12},
                                {"TYPE", "stats", "", 1, 25},
                                {"TYPE", "mood", "", 2, 12},
                                {"TYPE", "total", "", 3, 16}}},
                      DeclCase{"schema_is_a_type_that_qualifies_nothing",
                               "CREATE SCHEMA billing;\nCREATE TABLE billing.invoices (id int);\n",
                               {{"TYPE", "billing", "", 0, 14}, {"TYPE", "invoices", "", 1, 21}}},
                      DeclCase{"a_create_the_grammar_could_not_finish_still_names_its_target",
                               "CREATE FUNCTION page_header(IN page bytea,\n    OUT lsn pg_lsn)\n"
                               "AS 'MODULE_PATHNAME', 'page_header'\nLANGUAGE C STRICT;\n"
                               "CREATE OR REPLACE FUNCTION stats(IN rel regclass, OUT n int8)\n"
                               "AS 'MODULE_PATHNAME' LANGUAGE C;\nDROP TABLE users;\n",
                               {{"TYPE", "page_header", "", 0, 16}, {"TYPE", "stats", "", 4, 27}},
                               STATE_PARTIAL},
                      DeclCase{"index_alter_drop_and_queries_yield_nothing",
                               "CREATE INDEX idx ON users (id);\n"
                               "ALTER TABLE users ADD COLUMN name text;\n"
                               "DROP TABLE users;\n"
                               "SELECT * FROM users WHERE id = 1;\n"
                               "INSERT INTO users (id) VALUES (1);\n",
                               {}}),
    [](const auto& info) { return info.param.label; });

TEST(SqlRulesSample, LargeFileKeepsEveryTargetAcrossAnUnparsedBody) {
  // The grammar does not parse the PL/pgSQL body of touch(): the file is
  // partial, and every CREATE target before and after it is still reported.
  const std::string source = read_rule_sample("billing.sql");
  const ParsedSyntax parsed = extract_source("sql", source, "db/billing.sql");
  EXPECT_EQ(parsed.state, STATE_PARTIAL);
  expect_invariants(parsed, source);
  const std::vector<DeclRow> expected = {
      {"TYPE", "billing", "", 1, 28},          {"TYPE", "invoice_state", "", 3, 20},
      {"TYPE", "customers", "", 5, 35},        {"TYPE", "invoices", "", 12, 21},
      {"TYPE", "invoice_lines", "", 20, 21},   {"TYPE", "open_invoices", "", 31, 20},
      {"TYPE", "customer_totals", "", 37, 31}, {"TYPE", "monthly_revenue", "", 43, 33},
      {"TYPE", "invoice_total", "", 49, 24},   {"TYPE", "touch", "", 55, 35},
      {"TYPE", "audit_log", "", 74, 13}};
  EXPECT_EQ(rows_of(parsed), expected);
}

TEST(SqlRulesSample, TruncatedFilesKeepInvariants) {
  // The bound is 8 here, against 12 in the Ruby, Rust and Scala tests, and it is strict as well.
  EXPECT_GT(extract_truncations("sql", read_rule_sample("billing.sql"), 24), 8);
}

}  // namespace
}  // namespace trevik::syntax::testing
