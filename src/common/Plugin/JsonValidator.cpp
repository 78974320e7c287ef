#include "common/Plugin/JsonValidator.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "common/utils/JsonText.h"

namespace Common::Plugin {

namespace {

namespace fs = std::filesystem;

// Throws when the path cannot serve as an input file. Readability is left
// to the open that follows.
void validateFile(const std::string& filename) {
  // Not found covers a missing entry, a dangling symbolic link and a missing
  // directory on the way; any other failure to query passes on as it is.
  const fs::file_status status = fs::status(filename);
  if (status.type() == fs::file_type::not_found) {
    throw std::runtime_error("File does not exist: " + filename);
  }
  if (fs::is_empty(filename)) {
    throw std::runtime_error("File is empty: " + filename);
  }
  if (fs::is_directory(status)) {
    throw std::runtime_error("File is a directory: " + filename);
  }
}

}  // namespace

nlohmann::json readJsonFile(const std::string& filename) {
  std::ifstream stream(filename, std::ios::in | std::ios::binary);
  if (!stream.is_open()) {
    const int error = errno;
    throw std::runtime_error("Unable to open file: " + filename +
                             " Reason: " + std::error_code(error, std::generic_category()).message());
  }
  try {
    // Strict: after the one value only whitespace may follow.
    return Common::Utils::ParseJson(stream);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

JsonValidator::JsonValidator() = default;

JsonValidator::JsonValidator(const std::string& schemaFilename) {
  setSchema(schemaFilename);
}

void JsonValidator::setSchema(const std::string& schemaFilename) {
  m_schemaFilename = schemaFilename;
  validateFile(m_schemaFilename);
  readSchema();
}

void JsonValidator::readSchema() {
  const nlohmann::json document = readJsonFile(m_schemaFilename);
  auto schema = std::make_shared<valijson::Schema>();
  try {
    // No fetch function: a reference to another document cannot be resolved
    // and fails the load.
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(document);
    parser.populateSchema(adapter, *schema);
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    // The schema library reports some defects as logic errors; callers
    // handle runtime errors only.
    throw std::runtime_error(e.what());
  }
  m_schema = std::move(schema);
  m_haveValidSchema = true;
}

bool JsonValidator::validateJsonFile(const std::string& filename, bool captureErrors) {
  validateFile(filename);
  const nlohmann::json document = readJsonFile(filename);
  return validateJsonDoc(document, captureErrors);
}

bool JsonValidator::validateJsonDoc(const nlohmann::json& document, bool captureErrors) {
  if (!m_haveValidSchema) {
    throw std::runtime_error("A schema file was not provided for validation");
  }
  m_lastValidationError.clear();

  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(document);
  if (validator.validate(*m_schema, target, &results)) {
    return true;
  }
  if (!captureErrors) {
    return false;
  }

  std::string report = "JSON validation error(s):\n";
  unsigned long number = 0;
  for (const auto& error : results) {
    ++number;
    report += "Error #" + std::to_string(number) + "\n";
    report += " context: ";
    for (const auto& element : error.context) {
      report += element;
      report += "/";
    }
    report += "\n";
    report += " description: " + error.description + "\n";
  }
  m_lastValidationError = std::move(report);
  return false;
}

}  // namespace Common::Plugin
