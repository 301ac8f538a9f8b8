// The extractor classes, as the registry makes them.
#pragma once

#include "rt/py/object.h"

namespace inference::exceptions::extractor {

nb::handle base_extractor();  // BaseErrorExtractor

// make_provider_extractor(strategy_classes)
nb::object make_provider_extractor(nb::handle strategy_classes);

}  // namespace inference::exceptions::extractor
