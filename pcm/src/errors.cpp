/*
 * Pairs each exception's message, kept by its standard base for what(), with a fixed code in
 * Error.
 */
#include "pelora/errors.hpp"

namespace pelora {

Error::~Error() = default;

Refused::Refused(const std::string& why) : std::invalid_argument(why), Error(ErrorCode::Refused) {}
Refused::~Refused() = default;

OutOfOrder::OutOfOrder(const std::string& why) : std::logic_error(why), Error(ErrorCode::OutOfOrder) {}
OutOfOrder::~OutOfOrder() = default;

// The code here is named OutOfRange, not TooLarge.
TooLarge::TooLarge(const std::string& why) : std::out_of_range(why), Error(ErrorCode::OutOfRange) {}
TooLarge::~TooLarge() = default;

}  // namespace pelora
