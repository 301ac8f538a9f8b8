// Module initialisers of ravu_inference.model, and the one way its tables are declared.
#pragma once

#include "rt/py/nanobind.h"

#include <initializer_list>

namespace inference::model {

namespace nb = nanobind;

void init_package();  // ravu_inference.model, its lm and em packages and every table
void init_deprecated();

// One attribute of a table: a plain model name, or a Deprecated descriptor.
struct Constant {
  enum Kind { PLAIN, RETIRED, SUPERSEDED };
  const char* attr;
  const char* value;
  Kind kind = PLAIN;
  const char* replacement = nullptr;  // SUPERSEDED
  int year = 0, month = 0, day = 0;   // RETIRED
};

constexpr Constant plain(const char* attr, const char* value) { return {attr, value}; }
constexpr Constant superseded(const char* attr, const char* value, const char* replacement) {
  return {attr, value, Constant::SUPERSEDED, replacement};
}
constexpr Constant retired(const char* attr, const char* value, int year, int month, int day) {
  return {attr, value, Constant::RETIRED, nullptr, year, month, day};
}

// Who a table is for; the class documentation shows the invoker built from `example`.
struct TableSpec {
  const char* module;    // ravu_inference.model.lm.anthropic_lm
  const char* cls;       // AnthropicLM
  const char* provider;  // Anthropic
  const char* invoker;   // AnthropicLMInvoker
  const char* example;   // CLAUDE_SONNET_4_6
};

// Creates the module and its table class with the constants in the given order.
void define_table(const TableSpec& table, std::initializer_list<Constant> constants);

}  // namespace inference::model
