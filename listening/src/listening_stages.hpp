#pragma once
// The stream's optional stages around the speed change: pause shortening on
// the way in, levelling on the way out. Neither exists unless asked for, so
// a stream without them runs exactly as before.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "leveller.hpp"
#include "pause_shortener.hpp"
#include "pelora/errors.hpp"
#include "pelora/limits.hpp"

namespace pelora::detail {

class ListeningStages {
public:
    // sampleScale: the value of full scale for byte and int32 writes.
    // ratio: the stream's, at which the pause limit is heard.
    ListeningStages(std::uint32_t sampleRate, std::uint16_t channels, double sampleScale, double ratio)
        : rate_(sampleRate), channels_(channels), sampleScale_(sampleScale), ratio_(ratio) {}

    void setRatio(double ratio) {
        ratio_ = ratio;
        if (pauses_) pauses_->setRatio(ratio);
    }

    void setPauseTrim(const std::optional<PauseTrim>& trim) {
        checkUnwritten("pause trimming");
        // Built before it replaces the old stage (emplace would drop that
        // first): a refused choice leaves the one before.
        if (trim) {
            pauses_ = PauseShortener(rate_, channels_, *trim, ratio_);
            pauses_->recordCuts(cuts_);
        } else {
            pauses_.reset();
        }
        trim_ = trim;
    }
    void setLevelling(const std::optional<Levelling>& levelling) {
        checkUnwritten("levelling");
        if (levelling) {
            leveller_ = Leveller(rate_, channels_, sampleScale_, *levelling);  // refuses what it must now
        } else {
            leveller_.reset();
        }
        levelling_ = levelling;
    }
    const std::optional<PauseTrim>& pauseTrim() const { return trim_; }
    const std::optional<Levelling>& levelling() const { return levelling_; }
    bool shortensPauses() const { return pauses_.has_value(); }
    bool levels() const { return leveller_.has_value(); }
    std::int64_t framesCut() const { return pauses_ ? pauses_->framesCut() : 0; }
    // Pauses cut from now on are appended to `cuts` (nullptr: none).
    void recordCuts(std::deque<PauseCut>* cuts) {
        cuts_ = cuts;
        if (pauses_) pauses_->recordCuts(cuts);
    }

    // Called by every write. The first fixes what full scale is: floats are
    // carried at kFloatScale, other writes at the sample width's scale.
    void written(bool floats) {
        if (written_) return;
        written_ = true;
        if (floats && leveller_ && sampleScale_ != kFloatScale) {
            leveller_ = Leveller(rate_, channels_, kFloatScale, *levelling_);
        }
    }

    // Input on its way to the engine; samples may end inside a frame. The
    // result stays valid until the next call.
    std::span<const std::int32_t> shorten(std::span<const std::int32_t> in) {
        shortened_.clear();
        std::size_t pos = 0;
        if (!partial_.empty()) {
            while (pos < in.size() && partial_.size() < channels_) partial_.push_back(in[pos++]);
            if (partial_.size() < channels_) return {};
            pauses_->write(partial_, shortened_);
            partial_.clear();
        }
        const std::size_t whole = (in.size() - pos) / channels_ * channels_;
        pauses_->write(in.subspan(pos, whole), shortened_);
        partial_.assign(in.begin() + static_cast<std::ptrdiff_t>(pos + whole), in.end());
        return shortened_;
    }
    // The end of the input: what the pause stage still held.
    std::span<const std::int32_t> finishShortening() {
        shortened_.clear();
        partial_.clear();  // a trailing partial frame is dropped, as the engine drops it
        pauses_->finish(shortened_);
        return shortened_;
    }

    // Output of the engine (whole frames) on its way to the reader.
    std::span<const std::int32_t> level(std::span<const std::int32_t> in) {
        levelled_.clear();
        leveller_->write(in, levelled_);
        return levelled_;
    }
    std::span<const std::int32_t> finishLevelling() {
        levelled_.clear();
        leveller_->finish(levelled_);
        return levelled_;
    }

    // As new: the choices stay, everything learnt and held goes.
    void reset() {
        partial_.clear();
        if (pauses_) pauses_->reset();
        if (leveller_) leveller_ = Leveller(rate_, channels_, sampleScale_, *levelling_);
        written_ = false;
    }

private:
    void checkUnwritten(const char* what) const {
        if (written_) throw OutOfOrder(std::string(what) + " is chosen before the first write");
    }

    std::uint32_t rate_;
    std::uint16_t channels_;
    double sampleScale_;
    double ratio_;
    bool written_ = false;
    std::optional<PauseTrim> trim_;
    std::optional<PauseShortener> pauses_;
    std::deque<PauseCut>* cuts_ = nullptr;
    std::optional<Levelling> levelling_;
    std::optional<Leveller> leveller_;
    std::vector<std::int32_t> partial_;
    std::vector<std::int32_t> shortened_;
    std::vector<std::int32_t> levelled_;
};

}  // namespace pelora::detail
