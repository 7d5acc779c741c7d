#include "zoekt/rank.hpp"

#include <gtest/gtest.h>

#include <string>

namespace trevik::zoekt {
namespace {

struct DeclarationCase {
  const char* language;
  const char* line;
  const char* name;  // its first occurrence in the line is judged
  bool declared;
};

// Lines as they stand in real code bases (Go, Python, Java, C, TypeScript, ...).
TEST(ZoektRank, TellsDeclarationsFromUses) {
  const DeclarationCase cases[] = {
      {"Go", "func (t *Template) Execute(wr io.Writer, data any) error {", "Execute", true},
      {"Go", "func WithCancel(parent Context) (ctx Context, cancel CancelFunc) {", "WithCancel", true},
      {"Go", "type Reader struct {", "Reader", true},
      {"Go", "\treturn t.Execute(w, data)", "Execute", false},
      {"Go", "\tif err := tmpl.Execute(&buf, nil); err != nil {", "Execute", false},
      {"Go", "\tgo srv.ListenAndServe()", "ListenAndServe", false},
      // Go and Rust define only after a declaring word: a call given a
      // closure, a match arm and a qualified call declare nothing.
      {"Go", "\tInspect(n, func(n Node) bool {", "Inspect", false},
      {"Rust", "            Some(x) => {", "Some", false},
      {"Rust", "        thread::spawn(move || {", "spawn", false},
      {"Python", "def url_for(endpoint: str, **values: t.Any) -> str:", "url_for", true},
      {"Python", "    def getLogger(self, name):", "getLogger", true},
      {"Python", "class OrderedDict(dict):", "OrderedDict", true},
      {"Python", "        return url_for(endpoint)", "url_for", false},
      {"Python", "    rv = url_for('index')", "url_for", false},
      {"Python", "__all__ = ['dumps', 'loads']", "__all__", true},
      // At column 0, a module's own member of the same name is an alias:
      // asyncio's futures.py listed "isfuture" above base_futures.py's def.
      {"Python", "isfuture = base_futures.isfuture", "isfuture", false},
      {"Python", "_PENDING = base_futures._PENDING", "_PENDING", false},
      {"Python", "_PENDING = 'PENDING'", "_PENDING", true},
      {"Python", "safe_name = pkg_resources.safe_name_for", "safe_name", true},
      {"Java", "public final class StringBuilder", "StringBuilder", true},
      {"Java", "    public static int parseInt(String s, int radix)", "parseInt", true},
      {"Java", "    public GsonBuilder() {", "GsonBuilder", true},
      {"Java", "    private final Map<String, Object> cache;", "cache", true},
      {"Java", "        StringBuilder sb = new StringBuilder();", "StringBuilder", false},
      {"Java", "        return Integer.parseInt(s, 10);", "parseInt", false},
      {"Java", "import java.util.HashMap;", "HashMap", false},
      {"Java", "    static StringBuilder appendClassSignature(StringBuilder sbuf, Class<?> cl) {",
       "StringBuilder", false},
      {"Java", "    static StringBuilder appendClassSignature(StringBuilder sbuf, Class<?> cl) {",
       "appendClassSignature", true},
      {"Java", "public class HashMap<K,V> extends AbstractMap<K,V>", "AbstractMap", false},
      {"Java", "        throw new IllegalStateException(msg);", "IllegalStateException", false},
      {"C", "int dictAdd(dict *d, void *key, void *val)", "dictAdd", true},
      {"C", "static int dictExpand(dict *d, unsigned long size);", "dictExpand", true},
      {"C", "dictAdd(dict *d, void *key, void *val)", "dictAdd", true},
      {"C", "    if (dictAdd(d, key, val) != DICT_OK) return;", "dictAdd", false},
      {"C", "    dictAdd(d, key, val);", "dictAdd", false},
      {"C", "    ret = dictAdd(d, key, val);", "dictAdd", false},
      {"C", "    server->dictAdd(d);", "dictAdd", false},
      {"C", "#define DICT_OK 0", "DICT_OK", true},
      {"C", "struct malloc_chunk {", "malloc_chunk", true},
      {"C", "typedef struct malloc_chunk* mchunkptr;", "malloc_chunk", false},
      {"C", "  struct malloc_chunk *p = chunk;", "malloc_chunk", false},
      {"C", "  struct stat st;", "stat", false},
      {"C", "_obstack_newchunk (struct obstack *h, int length)", "obstack", false},
      {"C", "  size_t n = sizeof (struct dirent);", "dirent", false},
      {"C", "enum mcheck_status", "mcheck_status", true},
      {"Rust", "pub struct Global;", "Global", true},
      {"Rust", "pub struct Vec<T, A: Allocator = Global> {", "Vec", true},
      {"Java", "public enum TimeUnit implements Serializable {", "TimeUnit", true},
      {"C++", "std::string Shard::content(std::int64_t id) {", "content", true},
      {"C++", "class GTEST_API_ UnitTest {", "UnitTest", true},
      {"C++", "struct GTEST_API_ TestInfo : public Base {", "TestInfo", true},
      {"C++", "class UnitTest;", "UnitTest", false},
      {"C++", "class GTEST_API_ UnitTest;", "UnitTest", false},
      {"C++", "  friend class ::testing::UnitTest;", "UnitTest", false},
      {"C", "struct malloc_state;", "malloc_state", false},
      {"C++", "// class UnitTest", "UnitTest", false},
      {"Java", "     * public static int parseInt(String s)", "parseInt", false},
      {"Python", "# def url_for(endpoint):", "url_for", false},
      {"C++", "  const Shard& shard = *shards[0];", "Shard", false},
      {"C++", "  const Shard& shard = *shards[0];", "shard", true},
      {"TypeScript", "export const ZodObject: core.$constructor<ZodObject> = make();", "ZodObject", true},
      {"JavaScript", "  static create(options) {", "create", true},
      {"TypeScript", "export function discriminatedUnion<", "discriminatedUnion", true},
      {"TypeScript", "export const safeParse: $SafeParse = _safeParse(errors);", "safeParse", true},
      {"TypeScript", "  safeParse(data: unknown, params?: ParseParams): SafeParseResult<Output>;",
       "safeParse", true},
      {"TypeScript", "    safeParse(data, params) {", "safeParse", true},
      {"TypeScript", "  private name: string;", "string", false},
      {"TypeScript", "    const result = schema.safeParse(input);", "safeParse", false},
      {"JavaScript", "    await flush(queue);", "flush", false},
      // CommonJS definitions and imports.
      {"JavaScript", "exports.normalizeType = function(type){", "normalizeType", true},
      {"JavaScript", "SendStream.prototype.isPreconditionFailure = function isPreconditionFailure () {",
       "isPreconditionFailure", true},
      {"JavaScript", "Router.prototype.handle = async function handle (req, res) {", "handle", true},
      {"JavaScript", "  app.render = async (name, options) => {", "render", true},
      {"JavaScript", "exports.compile = val => compileQueryParser(val)", "compile", true},
      {"JavaScript", "var normalizeType = require('./utils').normalizeType;", "normalizeType", false},
      {"JavaScript", "const send = require('send')", "send", false},
      {"JavaScript", "var resolve = path.resolve;", "resolve", false},
      {"TypeScript", "const parse = JSON.parse", "parse", false},
      {"JavaScript", "var resolve = path.resolve.bind(path);", "resolve", true},
      {"JavaScript", "const resolved = path.resolve;", "resolved", true},
      {"JavaScript", "  this.handler = options.handler;", "handler", false},
      {"JavaScript", "    res.statusCode = getErrorStatusCode(err);", "statusCode", false},
      {"JavaScript", "  opts.expires = new Date(Date.now() + maxAge)", "expires", false},
      {"Rust", "pub(crate) fn parse_header(input: &[u8]) -> Result<Header> {", "parse_header", true},
      {"Rust", "macro_rules! impl_Display {", "impl_Display", true},
      // A C typedef's name closes its struct, or follows a type a macro builds.
      {"C", "} TSLexerMode;", "TSLexerMode", true},
      {"C", "  } Length;", "Length", true},
      {"C", "typedef Array(Subtree) SubtreeArray;", "SubtreeArray", true},
      {"C", "typedef Array(Subtree) SubtreeArray;", "Subtree", false},
      {"C", "typedef int (*__compar_d_fn_t) (const void *, const void *, void *);", "__compar_d_fn_t", true},
      {"C", "typedef __mpz_struct mpz_t[1];", "mpz_t", true},
      {"C", "  __mpz_struct mpz[1];", "__mpz_struct", false},
      // A C++ alias declaration names a type; a using directive or
      // declaration brings in what another scope defines.
      {"C++", "  using BiggestConvertible = unsigned long long;  // NOLINT", "BiggestConvertible", true},
      {"C++", "using SetUpTestSuiteFunc = void (*)();", "SetUpTestSuiteFunc", true},
      {"C++", "using namespace testing;", "testing", false},
      {"C++", "using ::testing::Return;", "Return", false},
      {"C", "  TSLexerMode mode;", "TSLexerMode", false},
      {"C", "  return Length;", "Length", false},
      {"Rust", "    macro_rules! debug_assert_ne {", "debug_assert_ne", true},
      {"Rust", "    // macro_rules! debug_assert_ne { is below", "debug_assert_ne", false},
      {"Rust", "impl_Display!(i8, u8, i16, u16 as u64 via to_u64 named fmt_u64);", "impl_Display", false},
      {"Ruby", "  def self.configure", "configure", true},
      // A singleton method may name its object rather than self.
      {"Ruby", "  def Base64.encode(str)", "encode", true},
      {"Ruby", "    Base64.encode(@str)", "encode", false},
      // A declaring word in a string or a comment's prose declares nothing.
      {"Go", "\t\terrorf(\"bad interface encoding: name too large for buffer\")", "encoding", false},
      {"Python", "        raise TypeError('expected a class name, got %r' % obj)", "name", false},
      {"JavaScript", "  throw new TypeError(`function name ${fn} is taken`)", "name", false},
      {"C++", "  int total = 0;  // struct Shard holds the rest", "Shard", false},
      {"Java", "  int total = 0; /* class Shard */ int shards;", "Shard", false},
      {"Python", "x = compute()  # def helper lives below", "helper", false},
      {"Go", "\tif c == '\"' { return \"\" }; var quoted = true", "quoted", true},
      {"Python", "    s = \"say \\\" here\"; def helper(): pass", "helper", true},
      {"Rust", "impl<'a> Iterator for Chars<'a> { fn next(&mut self) -> Option<char> {", "next", true},
      {"Ruby", "  x = \"#{y}\"; def self.configure", "configure", true},
      // Words that start statements elsewhere are names after a declaring word.
      {"Rust", "    pub const fn new() -> Self {", "new", true},
      {"Python", "    def print(self, *args):", "print", true},
      {"Ruby", "  def self.new(*args)", "new", true},
      // So are the declaring words themselves, where a function-declaring
      // word names them: re.sub, set.union, xmlrpc's Service.interface.
      {"Python", "def sub(pattern, repl, string, count=0, flags=0):", "sub", true},
      {"Python", "    def union(self, other):", "union", true},
      {"Ruby", "  def self.interface(prefix, &p)", "interface", true},
      {"JavaScript", "function define(name, deps, factory) {", "define", true},
      {"TypeScript", "export interface Options {", "interface", false},
      {"C", "typedef struct node {", "struct", false},
      {"Java", "        Object o = new Object();", "new", false},
      {"C", "    return (x);", "return", false},
      // So they are after type and modifier words; alone, they start a statement.
      {"Java", "    public void print(String s) {", "print", true},
      {"Java", "    public static Date from(Instant instant) {", "from", true},
      {"TypeScript", "  public static package(name: string, version: string): ScipSymbol {", "package", true},
      {"JavaScript", "  async delete(id) {", "delete", true},
      {"Java", "        System.out.print(s);", "print", false},
      {"JavaScript", "    if (ready) {", "if", false},
      {"Java", "    else if (ready)", "if", false},
      {"C", "    else return (x);", "return", false},
      {"Shell", "cleanup() {", "cleanup", true},
      // A bounded type parameter is no statement: the method is declared.
      {"Java", "    public static <V extends FileAttributeView> V getFileAttributeView(Path path,",
       "getFileAttributeView", true},
      {"Java", "    public static <T extends Comparable<? super T>> void sort(List<T> list) {", "sort", true},
      // In Python and Ruby a declaring word opens its statement; in prose it
      // declares nothing.
      {"Python", "Provide the class Message and its subclasses.", "Message", false},
      {"Python", "        Schedule a function handler to be called just before completion.", "handler", false},
      {"Python", "    async def fetch(self, url):", "fetch", true},
      {"Ruby", "  private def helper(x)", "helper", true},
      {"Ruby", "  the module Helpers that =begin blocks describe", "Helpers", false},
      {"Ruby", "    Call the def self.configure hook first", "configure", false},
      {"Shell", "  cleanup", "cleanup", false},
      // A declaring word before the scopes that qualify the name.
      {"Ruby", "class Reline::History < Array", "History", true},
      {"Ruby", "module Gem::Resolver::Molinillo", "Molinillo", true},
      {"Ruby", "Reline::HISTORY = Reline::History.new(Reline.core.config)", "History", false},
      {"C++", "namespace testing::internal {", "internal", true},
      {"C++", "  friend class ::testing::UnitTest;", "UnitTest", false},
      // Scopes alone before a name are no type: a qualified call is a use,
      // a qualified name declares where an unqualified one would.
      {"PHP", "            static::reportInvalidArgument(\\sprintf(", "reportInvalidArgument", false},
      {"PHP", "        parent::__construct($message);", "__construct", false},
      {"PHP", "    protected static function reportInvalidArgument($message)", "reportInvalidArgument", true},
      {"C++", "  std::sort(hits.begin(), hits.end());", "sort", false},
      {"C++", "  ::testing::InitGoogleTest(&argc, argv);", "InitGoogleTest", false},
      {"C++", "UnitTest::GetInstance() {", "GetInstance", true},
      {"C++", "testing::internal::ParseFlags(int* argc, char** argv)", "ParseFlags", true},
      {"C++", "std::sort(hits.begin(), hits.end());", "sort", false},
  };
  for (const auto& item : cases) {
    const std::string line = item.line;
    const std::size_t begin = line.find(item.name);
    ASSERT_NE(begin, std::string::npos) << item.line;
    EXPECT_EQ(declares(line, begin, begin + std::string(item.name).size(), item.language), item.declared)
        << item.language << ": " << item.line;
  }
}

TEST(ZoektRank, ScoresWholeWordsAboveParts) {
  struct Case {
    const char* line;
    const char* match;
    double score;
  };
  const Case cases[] = {
      {"def url_for(endpoint):", "url_for", DECLARED_WORD_SCORE},
      {"    return url_for(x)", "url_for", WORD_SCORE},
      {"def test_url_for_anchor():", "url_for", DECLARED_PART_SCORE},
      {"    x = url_for_anchor(1)", "url_for", WORD_EDGE_SCORE},
      {"    x = my_url_for(1)", "url_for", WORD_EDGE_SCORE},
      {"    x = myurl_forx(1)", "url_for", INSIDE_SCORE},
      // A phrase is judged by the last identifier it names.
      {"def url_for(endpoint):", "def url_for", DECLARED_WORD_SCORE},
      {"def url_for_x(endpoint):", "def url_for", DECLARED_PART_SCORE},
      // A match that starts or ends outside a word is bounded on that side.
      {"    f(url_for(x))", "(url_for(", WORD_SCORE},
  };
  for (const auto& item : cases) {
    const std::string line = item.line;
    const std::size_t begin = line.find(item.match);
    EXPECT_EQ(match_score(line, begin, begin + std::string(item.match).size(), "Python"), item.score)
        << item.line << " / " << item.match;
  }
}

// A C or C++ function's definition before its prototype, and the prototype
// before a call: "iso_week_days" lists line 397 of strftime_l.c, not the
// prototype on line 392.
TEST(ZoektRank, RanksDefinitionsAbovePrototypes) {
  struct Case {
    const char* language;
    const char* definition;
    const char* prototype;
    const char* use;
    const char* name;
  };
  const Case cases[] = {
      {"C", "iso_week_days (int yday, int wday)", "static int iso_week_days (int, int) __THROW;",
       "    int days = iso_week_days (tp->tm_yday, tp->tm_wday);", "iso_week_days"},
      {"C", "static int dictExpand(dict *d, unsigned long size) {", "static int dictExpand(dict *d, unsigned long size);",
       "    dictExpand(d, 16);", "dictExpand"},
      {"C++", "void Shard::load(const std::string& path) {", "  void load(const std::string& path);",
       "  shard.load(path);", "load"},
  };
  auto score = [](const char* line, const char* name, const char* language, const char* following = "") {
    const std::string text = line;
    const std::size_t begin = text.find(name);
    return match_score(text, begin, begin + std::string(name).size(), language, following);
  };
  for (const auto& item : cases) {
    EXPECT_EQ(score(item.definition, item.name, item.language), DECLARED_WORD_SCORE) << item.definition;
    EXPECT_EQ(score(item.prototype, item.name, item.language), FORWARD_DECLARED_WORD_SCORE) << item.prototype;
    EXPECT_EQ(score(item.use, item.name, item.language), WORD_SCORE) << item.use;
  }
  // Elsewhere a declaration without a body is the declaration: an
  // interface's method.
  EXPECT_EQ(score("    void run();", "run", "Java"), DECLARED_WORD_SCORE);
  // A prototype whose parameters run over several lines is told from the
  // definition by what follows its parameter list on the lines after it: a
  // ";" (after attributes or a comment) or a "{" (after a C++ initializer
  // list). Where nothing decides, it is a definition, as a lone line is.
  const struct {
    const char *language, *line, *name, *following;
    double score;
  } spread[] = {
      {"C", "static bin_tree_t *parse_dup_op (bin_tree_t *dup_elem, re_string_t *regexp,", "parse_dup_op",
       "\n\t\t\t\t  re_dfa_t *dfa, re_token_t *token,\n\t\t\t\t  reg_errcode_t *err);\n",
       FORWARD_DECLARED_WORD_SCORE},
      {"C", "parse_dup_op (bin_tree_t *elem, re_string_t *regexp, re_dfa_t *dfa,", "parse_dup_op",
       "\n\t      re_token_t *token, reg_errcode_t *err)\n{\n  bin_tree_t *tree = NULL;\n",
       DECLARED_WORD_SCORE},
      {"C", "extern int execvpe (const char *__file, char *const __argv[],", "execvpe",
       "\n\t\t    char *const __envp[] /* (may be NULL) */)\n     __THROW __nonnull ((1, 2));\n",
       FORWARD_DECLARED_WORD_SCORE},
      {"C++", "void Shard::load(const std::string& path,", "load",
       "\n                 bool strict) : path_(path), strict_{strict} {\n", DECLARED_WORD_SCORE},
      {"C", "fnmatch (const char *pattern, const char *string, int flags)", "fnmatch", "",
       DECLARED_WORD_SCORE},
  };
  for (const auto& item : spread) {
    EXPECT_EQ(score(item.line, item.name, item.language, item.following), item.score) << item.line;
  }
}

}  // namespace
}  // namespace trevik::zoekt
