#pragma once
// The library's exceptions. Each is the standard exception its kind of
// failure calls for (std::invalid_argument for a refused value,
// std::logic_error for a call out of order, std::out_of_range for a size
// beyond a limit) and also a pelora::Error, whose code tells the kind, so
// that a front end (the C API, a binding) maps failures by their code and not
// by which standard exception carries them.
//
//   try { stream.setRatio(r); }
//   catch (const pelora::Error& e) { if (e.code() == pelora::ErrorCode::Refused) ...; }

#include <stdexcept>
#include <string>

#include "pelora/export.hpp"

namespace pelora {

// The values are those of pelora_status in pelora.h.
enum class ErrorCode : int {
    OutOfRange = 2,  // a size beyond what the library can hold
    Refused = 4,     // a value (format, ratio, setting, sample) the library does not take
    Finished = 5,    // a write to a stream after its end
    OutOfOrder = 7,  // a call the object's state does not allow now
};

class PELORA_API Error {
public:
    ErrorCode code() const noexcept { return code_; }

protected:
    explicit Error(ErrorCode code) noexcept : code_(code) {}
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
    virtual ~Error();  // out of line: the library holds the one type record

private:
    ErrorCode code_;
};

class PELORA_API Refused : public std::invalid_argument, public Error {
public:
    explicit Refused(const std::string& why);
    ~Refused() override;
};

class PELORA_API OutOfOrder : public std::logic_error, public Error {
public:
    explicit OutOfOrder(const std::string& why);
    ~OutOfOrder() override;
};

class PELORA_API TooLarge : public std::out_of_range, public Error {
public:
    explicit TooLarge(const std::string& why);
    ~TooLarge() override;
};

}  // namespace pelora
