#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace valijson {
class Schema;
}

namespace Common::Plugin {

// Checks JSON documents against a JSON Schema (draft 7) read from a file.
// The compiled schema is immutable once built and shared by copies of a
// validator, so copying is cheap and never recompiles.
class JsonValidator {
 public:
  JsonValidator();
  // Loads the schema as setSchema does; throws as setSchema does.
  explicit JsonValidator(const std::string& schemaFilename);

  // Remembers the file name, checks the file and compiles it. On any failure
  // it throws and the schema loaded before (if any) stays in use.
  void setSchema(const std::string& schemaFilename);

  // Checks and reads the file as one JSON document and validates it.
  bool validateJsonFile(const std::string& filename, bool captureErrors);
  // True when the document satisfies the schema. Throws "A schema file was
  // not provided for validation" when no schema was ever loaded. With
  // captureErrors, a failure leaves a report for getLastValidationError.
  bool validateJsonDoc(const nlohmann::json& document, bool captureErrors);

  std::string getLastValidationError() const { return m_lastValidationError; }

  void readSchema();

 private:
  std::shared_ptr<const valijson::Schema> m_schema;
  bool m_haveValidSchema = false;
  std::string m_schemaFilename;
  std::string m_lastValidationError;
};

// The file's content as one JSON document, nothing but whitespace after it.
// Throws "Unable to open file: <name> Reason: <reason>" or the parser's message.
nlohmann::json readJsonFile(const std::string& filename);

}  // namespace Common::Plugin
