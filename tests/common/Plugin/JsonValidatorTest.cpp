/*
 * Exercises JsonValidator through its public calls: a schema is loaded from a path by the
 * constructor or setSchema, then documents are checked with validateJsonDoc or validateJsonFile,
 * whose second argument asks for a failure report that getLastValidationError returns. The fixture
 * writes PERSON_SCHEMA into a fresh temporary directory for every test, so each validator loads
 * its schema from disk. Table-driven tests pair an input with an expected message prefix or result
 * and print the row's reason on a mismatch. Together they cover file checks, report wording and
 * numbering, how long a report is kept, failed schema loads, $ref resolution and the schema files
 * shipped with the agent.
 */
#include "support/ErrorOf.h"
#include "common/Plugin/JsonValidator.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PluginTestSupport.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Common::Plugin::JsonValidator;
using nlohmann::json;
using PluginTest::WriteFile;

// Three faults at three places: a wrong type below the root, a wrong type in
// an array item and a missing required member.
constexpr const char* PERSON_SCHEMA = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "properties": {
    "name": {"type": "string"},
    "tags": {"type": "array", "items": {"type": "string"}}
  },
  "required": ["name", "age"]
})";

// Returns the message of whatever the call throws, so tests can compare exact texts instead of
// only exception types.
std::string ThrownText(const std::function<void()>& call) { return TestSupport::ErrorOf(call); }

class JsonValidatorTest : public ::testing::Test {
 protected:
  // Declared before m_schema because members initialize in declaration order, and m_schema's
  // initializer writes into this directory.
  TestSupport::TempDir m_temp;
  std::string m_schema = WriteFile(m_temp.path() / "person.json", PERSON_SCHEMA);
};

// Each row names a file that fails exactly one check, and every message quotes the path exactly as
// it was passed in.
TEST_F(JsonValidatorTest, FileChecksRunInOrderAndNameTheFileAsGiven) {
  const fs::path dir = m_temp.path();
  fs::create_directory(dir / "empty-dir");
  fs::create_directories(dir / "full-dir" / "entry");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  WriteFile(dir / "zero.json", "");
  WriteFile(dir / "two-values.json", "{} {}");
  WriteFile(dir / "trailing-text.json", "{\"name\": \"x\"} x");
  WriteFile(dir / "not-json.json", "name: x");

  struct Row {
    const char* reason;
    std::string file;
    std::string expectedPrefix;
  };
  // The prefixes show the order of the checks: existence, then emptiness, then the directory
  // check, then parsing. A dangling symlink is reported like a missing file. An empty directory is
  // reported as empty, and only a directory with entries reaches the directory message. A second
  // value or stray text after the first JSON value fails parsing just like text that is not JSON.
  const std::vector<Row> rows = {
      {"missing path", (dir / "missing.json").string(), "File does not exist: " + (dir / "missing.json").string()},
      {"link to nothing counts as missing", (dir / "dangling").string(),
       "File does not exist: " + (dir / "dangling").string()},
      {"zero-length file is refused before parsing", (dir / "zero.json").string(),
       "File is empty: " + (dir / "zero.json").string()},
      {"empty directory reads as empty", (dir / "empty-dir").string(),
       "File is empty: " + (dir / "empty-dir").string()},
      {"directory with entries", (dir / "full-dir").string(), "File is a directory: " + (dir / "full-dir").string()},
      {"two JSON values", (dir / "two-values.json").string(), "[json.exception.parse_error.101]"},
      {"value followed by text", (dir / "trailing-text.json").string(), "[json.exception.parse_error.101]"},
      {"not JSON at all", (dir / "not-json.json").string(), "[json.exception.parse_error.101]"},
  };
  for (const auto& row : rows) {
    // A fresh validator per row, so no schema or report from an earlier row can affect this one.
    JsonValidator documents(m_schema);
    const std::string documentError = ThrownText([&] { documents.validateJsonFile(row.file, true); });
    // rfind with position 0 returns 0 when the message begins with the prefix and npos otherwise;
    // on a mismatch the row's reason and the full message are printed.
    EXPECT_EQ(documentError.rfind(row.expectedPrefix, 0), 0u) << row.reason << ": " << documentError;

    // A schema file goes through the same checks.
    JsonValidator schemas;
    const std::string schemaError = ThrownText([&] { schemas.setSchema(row.file); });
    EXPECT_EQ(schemaError.rfind(row.expectedPrefix, 0), 0u) << row.reason << ": " << schemaError;
    // After a failed setSchema the validator still has no schema, so validation throws instead of
    // returning false.
    EXPECT_THROW(schemas.validateJsonDoc(json::object(), true), std::runtime_error) << row.reason;
  }
}

// One document breaks the schema in three places and yields six numbered errors, each inner
// failure listed before the enclosing ones it causes. The bad name value at <root>/[name]/ is
// followed by the root's failure for property 'name'. Item 1 of tags, the number 2, gives errors
// at [tags]/[1], at [tags] and at the root. The missing age comes last. Context paths wrap each
// key or index in brackets and end every step with a slash.
TEST_F(JsonValidatorTest, ReportNumbersEveryErrorWithItsContextPath) {
  JsonValidator validator(m_schema);
  const json document = json::parse(R"({"name": 7, "tags": ["a", 2]})");

  EXPECT_FALSE(validator.validateJsonDoc(document, true));
  EXPECT_EQ(validator.getLastValidationError(),
            "JSON validation error(s):\n"
            "Error #1\n"
            " context: <root>/[name]/\n"
            " description: Value type not permitted by 'type' constraint.\n"
            "Error #2\n"
            " context: <root>/\n"
            " description: Failed to validate against schema associated with property name 'name'.\n"
            "Error #3\n"
            " context: <root>/[tags]/[1]/\n"
            " description: Value type not permitted by 'type' constraint.\n"
            "Error #4\n"
            " context: <root>/[tags]/\n"
            " description: Failed to validate item #1 in array.\n"
            "Error #5\n"
            " context: <root>/\n"
            " description: Failed to validate against schema associated with property name 'tags'.\n"
            "Error #6\n"
            " context: <root>/\n"
            " description: Missing required property 'age'.\n");

  // A second failing document starts again at 1.
  EXPECT_FALSE(validator.validateJsonDoc(json::array(), true));
  // An array checked against an object schema gives one type error, and the earlier six-error
  // report is replaced, not appended to.
  EXPECT_EQ(validator.getLastValidationError(),
            "JSON validation error(s):\n"
            "Error #1\n"
            " context: <root>/\n"
            " description: Value type not permitted by 'type' constraint.\n");
}

// A successful validation empties the report, and so does a failure run with capture off. Only a
// captured failure, from either validateJsonDoc or validateJsonFile, leaves text behind.
TEST_F(JsonValidatorTest, ReportIsKeptOnlyForTheLatestCapturedFailure) {
  JsonValidator validator(m_schema);
  const json bad = json::parse(R"({"name": "x"})");
  const json good = json::parse(R"({"name": "x", "age": 3})");

  EXPECT_FALSE(validator.validateJsonDoc(bad, true));
  EXPECT_FALSE(validator.getLastValidationError().empty());
  EXPECT_TRUE(validator.validateJsonDoc(good, true)) << "valid after invalid";
  EXPECT_EQ(validator.getLastValidationError(), "");

  EXPECT_FALSE(validator.validateJsonDoc(bad, true));
  EXPECT_FALSE(validator.validateJsonDoc(bad, false)) << "capture off";
  EXPECT_EQ(validator.getLastValidationError(), "");

  EXPECT_TRUE(validator.validateJsonFile(WriteFile(m_temp.path() / "good.json", good.dump()), true));
  EXPECT_FALSE(validator.validateJsonFile(WriteFile(m_temp.path() / "bad.json", bad.dump()), true));
  EXPECT_NE(validator.getLastValidationError().find("Missing required property 'age'."), std::string::npos);
}

// With no schema loaded, validation throws this exact message rather than returning false, and the
// report stays empty.
TEST_F(JsonValidatorTest, WithoutSchemaValidationThrows) {
  JsonValidator validator;
  EXPECT_EQ(ThrownText([&] { validator.validateJsonDoc(json::object(), true); }),
            "A schema file was not provided for validation");
  EXPECT_EQ(validator.getLastValidationError(), "");
}

// Both the missing file and the schema that cannot be compiled throw, yet the person schema loaded
// by the constructor keeps validating. The good document passes, and an empty object still fails
// for lack of name and age.
TEST_F(JsonValidatorTest, FailedLoadKeepsThePreviousSchemaAndCopiesShareIt) {
  JsonValidator validator(m_schema);
  const json good = json::parse(R"({"name": "x", "age": 3})");
  const std::string missing = (m_temp.path() / "missing.json").string();

  EXPECT_EQ(ThrownText([&] { validator.setSchema(missing); }), "File does not exist: " + missing);
  EXPECT_TRUE(validator.validateJsonDoc(good, true));
  EXPECT_FALSE(validator.validateJsonDoc(json::object(), true));

  // Not a usable schema: the library's error, not an abort.
  const std::string unusable = WriteFile(m_temp.path() / "unusable.json", R"({"type": 5})");
  EXPECT_THROW(validator.setSchema(unusable), std::runtime_error);
  EXPECT_TRUE(validator.validateJsonDoc(good, true));

  // Copy construction and copy assignment both carry the loaded schema, and the assigned validator
  // keeps its own failure report.
  JsonValidator copy = validator;
  JsonValidator assigned;
  assigned = validator;
  EXPECT_TRUE(copy.validateJsonDoc(good, true));
  EXPECT_FALSE(assigned.validateJsonDoc(json::object(), true));
  EXPECT_NE(assigned.getLastValidationError(), "");
}

// A JSON pointer into the schema's own definitions is followed, so id must be a string. A relative
// reference to other.json is refused by setSchema even though that file exists next to the schema.
// The refused validator is then left without a schema.
TEST_F(JsonValidatorTest, ReferencesResolveOnlyInsideTheSameDocument) {
  const std::string internal = WriteFile(m_temp.path() / "internal.json", R"({
    "definitions": {"id": {"type": "string"}},
    "type": "object",
    "properties": {"id": {"$ref": "#/definitions/id"}}
  })");
  JsonValidator validator(internal);
  EXPECT_TRUE(validator.validateJsonDoc(json::parse(R"({"id": "a"})"), true));
  EXPECT_FALSE(validator.validateJsonDoc(json::parse(R"({"id": 1})"), true));

  WriteFile(m_temp.path() / "other.json", R"({"type": "string"})");
  const std::string external = WriteFile(m_temp.path() / "external.json", R"({
    "type": "object",
    "properties": {"id": {"$ref": "other.json"}}
  })");
  JsonValidator refused;
  EXPECT_THROW(refused.setSchema(external), std::runtime_error);
  EXPECT_THROW(refused.validateJsonDoc(json::object(), true), std::runtime_error);
}

// The schema files installed with the agent accept what the plug-in code
// relies on and refuse what it cannot use.
TEST(PluginSchemaFilesTest, InstalledSchemasAcceptAndRefuse) {
  // Each row pairs an installed schema file with a document, the expected result and a reason.
  // Members beyond the required ones are allowed in definitions and in user messages, as the rows
  // with x and extra show.
  struct Row {
    const char* schema;
    const char* document;
    bool valid;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"definitionSchema.json", R"({"name": "disk", "pluginLocation": "/opt/p/disk.sh"})", true, "minimal definition"},
      {"definitionSchema.json", R"({"name": "disk", "pluginLocation": "/p", "description": "d", "x": 1})", true,
       "further members allowed"},
      {"definitionSchema.json", R"({"name": "disk"})", false, "no command"},
      {"definitionSchema.json", R"({"name": 3, "pluginLocation": "/p"})", false, "name not a string"},
      {"definitionSchema.json", R"({"name": "", "pluginLocation": "/p"})", false, "empty name"},
      {"definitionSchema.json", R"(["disk"])", false, "not an object"},
      {"userMessageSchema.json", R"({"groupName": "G", "metrics": []})", true, "no metrics at all"},
      {"userMessageSchema.json",
       R"({"groupName": "G", "metrics": [{"metricName": "m", "value": 1.5}], "identifier": "n", "resource": "r",
           "properties": [{"property_name": "p", "property_value": "v"}], "extra": true})",
       true, "every member the conversion reads, plus one of the plug-in's own"},
      {"userMessageSchema.json", R"({"metrics": []})", false, "no group name"},
      {"userMessageSchema.json", R"({"groupName": "G"})", false, "no metrics"},
      {"userMessageSchema.json", R"({"groupName": "G", "metrics": [{"value": 1}]})", false, "metric without name"},
      {"userMessageSchema.json", R"({"groupName": "G", "metrics": [{"metricName": "m", "value": "1"}]})", false,
       "metric value as text"},
      {"userMessageSchema.json", R"({"groupName": "G", "metrics": [], "identifier": 7})", false,
       "identifier not a string"},
      {"userMessageSchema.json", R"({"groupName": "G", "metrics": [], "resource": ["a"]})", false,
       "resource not a string"},
      {"userMessageSchema.json", R"({"groupName": "G", "metrics": [], "properties": {"p": "v"}})", false,
       "properties not an array"},
      {"userMessageSchema.json", R"({"groupName": "G", "metrics": [], "properties": [{"property_name": "p"}]})", false,
       "property without value"},
      {"userMessageSchema.json", "42", false, "bare number"},
      {"identifierSchema.json", "[]", true, "empty cache"},
      {"identifierSchema.json", R"([{"guid": "g", "identifier": "i"}])", true, "as the agent writes it"},
      {"identifierSchema.json", R"([{"identifier": "i"}])", false, "entry without GUID"},
      {"identifierSchema.json", R"({"i": "g"})", false, "not an array"},
  };
  for (const auto& row : rows) {
    // Each row gets its own validator, loaded from the source tree's schema directory; on a
    // mismatch the captured report is printed after the reason.
    JsonValidator validator((PluginTest::SourceSchemaDirectory() / row.schema).string());
    EXPECT_EQ(validator.validateJsonDoc(json::parse(row.document), true), row.valid)
        << row.reason << "\n"
        << validator.getLastValidationError();
  }
}

}  // namespace
