// The video decoding libraries: FFmpeg's avutil, swresample, swscale, avcodec
// and avformat, opened at run time and reached through one table of entry
// points, AV.
//
// The program is not linked against them. LoadAVLibraries opens each library
// first from the folder "libavcodec" beside the program, then by its soname
// from the system, and binds the table by name. A library that cannot be
// opened, whose major version differs from the headers Corvina was built
// with, or that lacks an entry point of the table counts as missing: its
// handle stays null and its rows of the table stay empty. The main window
// loads the libraries once at start-up, before any worker exists, and frees
// them in its destructor, after the workers are gone; between the two the
// table is read without a lock from any thread.
//
// FFmpeg's own messages ("[mp3float @ 0x...] Header missing") go to the log,
// never to standard error: once loaded, avutil's log callback hands each whole
// line to Logs, an error or worse as Error, a warning as Warning, information
// and verbose lines as Debug; debug and trace lines are dropped. A level
// outside the log mask costs one atomic read. Any thread may log; a line
// assembled from pieces is kept per thread until its line break.
//
// AVLibLock serialises the opening of codecs (avcodec_open2) across the
// readers; it lives for the whole process. It is a blocking lock: an open
// allocates and may start threads, and the other workers must not spin meanwhile.
#pragma once

#include "platform/Sync.h"
#include "platform/Types.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// The five libraries, in their load order.
enum TAVLibrary { avlAvutil, avlSwresample, avlSwscale, avlAvcodec, avlAvformat, avlCount };

// X(library, entry point): every entry point of the table, typed by the headers.
#define CORVINA_AV_ENTRY_POINTS(X)                                                                           \
    X(avlAvutil, avutil_version)                                                                             \
    X(avlAvutil, av_frame_alloc)                                                                             \
    X(avlAvutil, av_frame_free)                                                                              \
    X(avlAvutil, av_frame_unref)                                                                             \
    X(avlAvutil, av_image_get_buffer_size)                                                                   \
    X(avlAvutil, av_image_fill_arrays)                                                                       \
    X(avlAvutil, av_dict_set)                                                                                \
    X(avlAvutil, av_dict_free)                                                                               \
    X(avlAvutil, av_strerror)                                                                                \
    X(avlAvutil, av_log_set_level)                                                                           \
    X(avlAvutil, av_log_set_callback)                                                                        \
    X(avlAvutil, av_log_format_line)                                                                         \
    X(avlAvutil, av_malloc)                                                                                  \
    X(avlAvutil, av_free)                                                                                    \
    X(avlAvutil, av_freep)                                                                                   \
    X(avlAvutil, av_samples_get_buffer_size)                                                                 \
    X(avlAvutil, av_samples_alloc)                                                                           \
    X(avlAvutil, av_get_bytes_per_sample)                                                                    \
    X(avlAvutil, av_channel_layout_default)                                                                  \
    X(avlAvutil, av_channel_layout_copy)                                                                     \
    X(avlAvutil, av_channel_layout_uninit)                                                                   \
    X(avlSwresample, swresample_version)                                                                     \
    X(avlSwresample, swr_alloc_set_opts2)                                                                    \
    X(avlSwresample, swr_init)                                                                               \
    X(avlSwresample, swr_convert)                                                                            \
    X(avlSwresample, swr_get_delay)                                                                          \
    X(avlSwresample, swr_get_out_samples)                                                                    \
    X(avlSwresample, swr_free)                                                                               \
    X(avlSwscale, swscale_version)                                                                           \
    X(avlSwscale, sws_isSupportedInput)                                                                      \
    X(avlSwscale, sws_getCachedContext)                                                                      \
    X(avlSwscale, sws_scale)                                                                                 \
    X(avlSwscale, sws_freeContext)                                                                           \
    X(avlAvcodec, avcodec_version)                                                                           \
    X(avlAvcodec, avcodec_find_decoder)                                                                      \
    X(avlAvcodec, avcodec_find_encoder)                                                                      \
    X(avlAvcodec, avcodec_alloc_context3)                                                                    \
    X(avlAvcodec, avcodec_free_context)                                                                      \
    X(avlAvcodec, avcodec_parameters_to_context)                                                             \
    X(avlAvcodec, avcodec_open2)                                                                             \
    X(avlAvcodec, avcodec_send_packet)                                                                       \
    X(avlAvcodec, avcodec_receive_frame)                                                                     \
    X(avlAvcodec, avcodec_send_frame)                                                                        \
    X(avlAvcodec, avcodec_receive_packet)                                                                    \
    X(avlAvcodec, avcodec_flush_buffers)                                                                     \
    X(avlAvcodec, av_packet_alloc)                                                                           \
    X(avlAvcodec, av_packet_free)                                                                            \
    X(avlAvcodec, av_packet_unref)                                                                           \
    X(avlAvformat, avformat_version)                                                                         \
    X(avlAvformat, avformat_alloc_context)                                                                   \
    X(avlAvformat, avformat_open_input)                                                                      \
    X(avlAvformat, avformat_find_stream_info)                                                                \
    X(avlAvformat, avformat_close_input)                                                                     \
    X(avlAvformat, av_read_frame)                                                                            \
    X(avlAvformat, av_seek_frame)                                                                            \
    X(avlAvformat, avio_alloc_context)                                                                       \
    X(avlAvformat, avio_context_free)                                                                        \
    X(avlAvformat, av_find_best_stream)                                                                      \
    X(avlAvformat, avformat_get_riff_audio_tags)                                                             \
    X(avlAvformat, av_codec_get_tag)

// The table of entry points; every row is null while its library is not loaded.
struct TAVFunctions {
#define CORVINA_AV_SLOT(library, name) decltype(&::name) name = nullptr;
    CORVINA_AV_ENTRY_POINTS(CORVINA_AV_SLOT)
#undef CORVINA_AV_SLOT
};
extern TAVFunctions AV;

// Where the libraries are looked for. The defaults serve the program; a test
// points ProgramFolder at a folder of its own and may turn the system off.
struct TAVLibSearch {
    UnicodeString ProgramFolder; // holds the folder "libavcodec"; empty: the executable's folder
    bool UseSystem = true;       // then by soname through the system's library search
};
void SetAVLibSearch(const TAVLibSearch& search);

// Loads the libraries not loaded yet, then binds the table. True when a
// library is missing afterwards.
bool LoadAVLibraries();
// Fills the table by name from the loaded libraries; a library that lacks
// an entry point is closed again and counts as missing.
void BindAVFunctions();
// "AvLib:(Avformat:%d Swscale:%d Avcodec:%d Avutil:%d Swresample:%d)", the
// packed version numbers as plain integers; only after a successful load.
UnicodeString GetAVLibVersions();
// Closes the libraries and clears the table; the libraries stay mapped (they
// are opened with RTLD_NODELETE), so a later load finds them again.
void FreeAVLibraries();
bool AVLibraryLoaded(TAVLibrary library);
// The library file names, by TAVLibrary.
const char* AVLibraryFileName(TAVLibrary library);

// Held around every avcodec_open2.
extern TCriticalSection AVLibLock;

// True when all five libraries are loaded and bound.
bool AVLibrariesReady();
