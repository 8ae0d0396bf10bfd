/*
 * Decodes one audio stream of a file into interleaved signed 16-bit samples. Calls go Open,
 * SelectStream, OpenStream, then NextBlock repeatedly while End stays beMore. The resampler is
 * made from the first decoded frame, and later frames must match that frame's format, rate and
 * channel count. pcm_ is grown as needed and reused from block to block.
 */
#include "decoding/AudioDecoder.h"

#include "decoding/AVFileInput.h"
#include "decoding/AVLibraries.h"

namespace {

// Nested opens (playlist entries, reference files) are refused.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    // Any file a format tries to open on its own, such as a playlist entry, gets a permission
    // error.
    return AVERROR(EPERM);
}

} // namespace

TAudioDecoder::TAudioDecoder() = default;

TAudioDecoder::~TAudioDecoder() {
    // Each object is freed only when it exists, so a decoder whose Open or OpenStream stopped
    // partway is torn down the same way.
    if (pcm_ != nullptr) AV.av_freep(&pcm_);
    if (resampler_ != nullptr) AV.swr_free(&resampler_);
    if (frame_ != nullptr) AV.av_frame_free(&frame_);
    if (packet_ != nullptr) AV.av_packet_free(&packet_);
    if (codec_ != nullptr) AV.avcodec_free_context(&codec_);
    if (format_ != nullptr) AV.avformat_close_input(&format_);
    input_.reset(); // after the demuxer that reads through it
}

int TAudioDecoder::Open(const QByteArray& fileName) {
    input_ = std::make_unique<TAVFileInput>();
    // The errno left by the failed open becomes a negative AVERROR code.
    if (!input_->Open(fileName)) return Failed("open", AVERROR(errno));
    // Set before the demuxer is tried, so InputOpen reports a readable file even when its format
    // is not recognised.
    inputOpen_ = true;
    AVIOContext* io = input_->Context();
    format_ = AV.avformat_alloc_context();
    if (format_ == nullptr) return Failed("avformat_alloc_context", AVERROR(ENOMEM));
    format_->pb = io;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Stops the demuxer from opening further files through its own I/O.
    format_->io_open = RefuseNestedOpen;
    AVDictionary* options = nullptr;
    // No protocol at all: the file comes through the input, and nothing it names is opened (a nested
    // demuxer copies the whitelist but not io_open).
    AV.av_dict_set(&options, "protocol_whitelist", "", 0);
    const int r = AV.avformat_open_input(&format_, fileName.constData(), nullptr, &options);
    AV.av_dict_free(&options);
    if (r < 0) return Failed("avformat_open_input", r); // the context is freed by the failed open
    // The stream information result is the result of Open.
    return Failed("avformat_find_stream_info", AV.avformat_find_stream_info(format_, nullptr));
}

std::vector<int> TAudioDecoder::AudioStreams() const {
    std::vector<int> out;
    for (unsigned i = 0; i < format_->nb_streams; i++)
        if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            out.push_back(static_cast<int>(i));
    return out;
}

int TAudioDecoder::SelectStream(int index) {
    // A negative index asks libavformat for the best audio stream, which returns a negative code
    // when there is none.
    if (index < 0) index = AV.av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return Failed("av_find_best_stream", index);
    // An index the caller gives must be in range and name an audio stream.
    if (static_cast<unsigned>(index) >= format_->nb_streams ||
        format_->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
        return Failed("av_find_best_stream", AVERROR_STREAM_NOT_FOUND);
    streamIndex_ = index;
    // Every other stream is discarded, so the demuxer drops their packets.
    for (unsigned i = 0; i < format_->nb_streams; i++)
        format_->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    return 0;
}

AVStream* TAudioDecoder::Stream() const {
    return StreamAt(streamIndex_);
}

AVStream* TAudioDecoder::StreamAt(int index) const {
    // A negative index, meaning no stream selected, gives null.
    return index < 0 ? nullptr : format_->streams[index];
}

bool TAudioDecoder::InputOpen() const {
    return inputOpen_;
}

int TAudioDecoder::OpenStream(int outRate, int outChannels) {
    // Stream() is dereferenced here, so a stream must already be selected.
    const AVCodecParameters* parameters = Stream()->codecpar;
    const AVCodec* decoder = AV.avcodec_find_decoder(parameters->codec_id);
    if (decoder == nullptr) return Failed("avcodec_find_decoder", AVERROR_DECODER_NOT_FOUND);
    codec_ = AV.avcodec_alloc_context3(decoder);
    packet_ = AV.av_packet_alloc();
    frame_ = AV.av_frame_alloc();
    if (codec_ == nullptr || packet_ == nullptr || frame_ == nullptr)
        return Failed("avcodec_alloc_context3", AVERROR(ENOMEM));
    int r = AV.avcodec_parameters_to_context(codec_, parameters);
    if (r < 0) return Failed("avcodec_parameters_to_context", r);
    {
        // The decoder is always opened under AVLibLock.
        TCriticalSectionGuard guard(AVLibLock);
        r = AV.avcodec_open2(codec_, decoder, nullptr);
    }
    if (r < 0) return Failed("avcodec_open2", r);
    // A requested rate or channel count of zero or less keeps the decoder's own. For example,
    // OpenStream(0, 2) on 48000 Hz 6-channel audio gives 48000 Hz stereo.
    SampleRate = outRate > 0 ? outRate : codec_->sample_rate;
    Channels = outChannels > 0 ? outChannels : codec_->ch_layout.nb_channels;
    // A missing rate or channel count becomes AVERROR_INVALIDDATA.
    return Failed("avcodec_open2", SampleRate > 0 && Channels > 0 ? 0 : AVERROR_INVALIDDATA);
}

int TAudioDecoder::MakeResampler(const AVFrame* frame) {
    AVChannelLayout in{}, out{};
    // An unspecified layout is replaced by the default one for its channel count.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        AV.av_channel_layout_default(&in, frame->ch_layout.nb_channels);
    else
        AV.av_channel_layout_copy(&in, &frame->ch_layout);
    // The output keeps the input layout when the counts match. Otherwise it takes the default
    // layout for Channels, for example stereo for 6 channels in and 2 out.
    if (in.nb_channels == Channels)
        AV.av_channel_layout_copy(&out, &in);
    else
        AV.av_channel_layout_default(&out, Channels);
    // With resampler_ still null, the call allocates the resampler.
    int r =
        AV.swr_alloc_set_opts2(&resampler_, &out, AV_SAMPLE_FMT_S16, SampleRate, &in,
                               static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    AV.av_channel_layout_uninit(&in);
    AV.av_channel_layout_uninit(&out);
    if (r < 0)
        Failed("swr_alloc_set_opts2", r);
    else
        r = Failed("swr_init", AV.swr_init(resampler_));
    // Recorded even when initialisation failed. Convert compares later frames against these
    // values.
    inputFormat_ = frame->format;
    inputRate_ = frame->sample_rate;
    inputChannels_ = frame->ch_layout.nb_channels;
    return r;
}

int TAudioDecoder::Reserve(int frames) {
    // The buffer only grows, and it is kept when it already holds enough frames.
    if (frames <= pcmFrames_) return 0;
    if (pcm_ != nullptr) AV.av_freep(&pcm_);
    // Zeroed first so that a failed allocation leaves a capacity of 0.
    pcmFrames_ = 0;
    const int r = AV.av_samples_alloc(&pcm_, nullptr, Channels, frames, AV_SAMPLE_FMT_S16, 0);
    if (r < 0) return Failed("av_samples_alloc", r);
    pcmFrames_ = frames;
    return 0;
}

int TAudioDecoder::Convert(const AVFrame* frame) {
    if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0)
        return Failed("avcodec_receive_frame", AVERROR_INVALIDDATA);
    if (resampler_ == nullptr) {
        const int r = MakeResampler(frame);
        if (r < 0) return r;
    } else if (frame->format != inputFormat_ || frame->sample_rate != inputRate_ ||
               frame->ch_layout.nb_channels != inputChannels_) {
        End = beTypeChange;
        return 0;
    }
    // The estimate covers this frame plus whatever the resampler still buffers.
    const int r = Reserve(AV.swr_get_out_samples(resampler_, frame->nb_samples));
    if (r < 0) return r;
    return Failed("swr_convert",
                  AV.swr_convert(resampler_, &pcm_, pcmFrames_,
                                 const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples));
}

// What the resampler still holds at the end of the stream.
int TAudioDecoder::Drain() {
    // drained_ allows only one flush. A later end of stream finds nothing more here.
    if (resampler_ == nullptr || drained_) return 0;
    drained_ = true;
    const int r = Reserve(AV.swr_get_out_samples(resampler_, 0));
    if (r < 0) return r;
    // A null input flushes the resampler's remaining samples.
    return Failed("swr_convert", AV.swr_convert(resampler_, &pcm_, pcmFrames_, nullptr, 0));
}

int TAudioDecoder::NextBlock() {
    End = beMore;
    // empty counts every turn of the loop, including frames that gave no samples. Past
    // MaxEmptyReads the call ends with beEmptyReads.
    for (int empty = 0;; empty++) {
        if (empty > MaxEmptyReads) {
            End = beEmptyReads;
            return 0;
        }
        int r = AV.avcodec_receive_frame(codec_, frame_);
        if (r == 0) {
            const int n = Convert(frame_);
            AV.av_frame_unref(frame_);
            // The call returns as soon as a frame yields samples or an error, or when End changes.
            if (n != 0 || End != beMore) return n;
            continue;
        }
        // If Drain yields samples, End stays beMore. The next call sees EOF again, Drain returns
        // 0, and End becomes beEndOfStream.
        if (r == AVERROR_EOF) {
            const int n = Drain();
            if (n == 0) End = beEndOfStream;
            return n;
        }
        if (r != AVERROR(EAGAIN)) return Failed("avcodec_receive_frame", r);
        if (draining_) { // a decoder that neither gives frames nor ends
            End = beEndOfStream;
            return 0;
        }
        r = AV.av_read_frame(format_, packet_);
        // At the end of the file, a null packet puts the decoder into draining. Later receives
        // give its last frames and then EOF.
        if (r == AVERROR_EOF) {
            draining_ = true;
            AV.avcodec_send_packet(codec_, nullptr);
            continue;
        }
        if (r < 0) return Failed("av_read_frame", r);
        if (packet_->stream_index == streamIndex_) AV.avcodec_send_packet(codec_, packet_);
        // A damaged packet is passed over, as players do; the cap bounds a run of them.
        AV.av_packet_unref(packet_);
    }
}

std::int64_t TAudioDecoder::DurationMs() const {
    // The duration is in AV_TIME_BASE units, so 3,500,000 gives 3500 ms. An unknown or negative
    // duration gives -1.
    if (format_->duration == AV_NOPTS_VALUE || format_->duration < 0) return -1;
    return format_->duration / (AV_TIME_BASE / 1000);
}

std::int64_t TAudioDecoder::BitRate() const {
    // Before a stream is selected, the best audio stream's bit rate is used.
    if (streamIndex_ >= 0) return BitRateOf(streamIndex_);
    return BitRateOf(AV.av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0));
}

std::int64_t TAudioDecoder::BitRateOf(int index) const {
    const AVStream* stream = index < 0 ? nullptr : format_->streams[index];
    if (stream != nullptr && stream->codecpar->bit_rate > 0) return stream->codecpar->bit_rate;
    // Without a stream bit rate, the container's is used, and 0 when neither is known.
    return format_->bit_rate > 0 ? format_->bit_rate : 0;
}
