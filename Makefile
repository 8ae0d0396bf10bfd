# make run   installs what is missing, builds the program alone and starts it
# make test  installs what is missing, builds everything and runs every test
# make bench builds and runs the benchmarks (prints "name: value" lines)
# make screenshots  photographs the windows on a virtual X server into build/screenshots
# make format formats every source by .clang-format (make format-check only checks)

BUILD      ?= build
SAN_BUILD  ?= build-sanitize
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian 12 packages needed to build, test and run.
PACKAGES := cmake ninja-build g++ make pkg-config \
            qt6-base-dev libgl-dev qt6-image-formats-plugins \
            libgtest-dev libgmock-dev libbenchmark-dev trash-cli \
            zlib1g-dev libsqlite3-dev libjpeg62-turbo-dev libpng-dev libtiff-dev \
            fonts-dejavu-core fonts-liberation2
PACKAGES += libsecret-1-dev   # the proxy password in the desktop keyring
PACKAGES += libudev-dev libblkid-dev libmount-dev uuid-dev   # disk information, system report
PACKAGES += libsmbclient-dev libavahi-client-dev libmtp-dev samba   # network servers and shares, portable devices; smbd for the loopback share test
PACKAGES += xvfb xauth qt6-qpa-plugins   # screenshots on a real X server
PACKAGES += libxcb1-dev xdotool   # the main window's X events; the test that destroys it from outside
PACKAGES += libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg   # video and audio decoding: headers, run-time libraries, test fixtures
PACKAGES += ccache   # the compiler cache below
PACKAGES += mold     # the linker, used when present
PACKAGES += clang-format   # the format check
PACKAGES += fusefat dosfstools   # a FAT volume through FUSE for the tests of moves off volumes with fixed modes
PACKAGES += exfat-fuse exfatprogs   # an exFAT card through FUSE, whose inodes are numbered anew when read again
PACKAGES += libfuse3-dev   # a FUSE volume served by the tests themselves: hard links and no rename with flags, as NFS or sshfs
PACKAGES += btrfs-progs   # a btrfs loop volume for the tests of local volumes whose files no mount line names

# The compiler cache lives in the user's cache folder. Paths below the clone's root are
# hashed relative to it and the build folder is left out of the hash (it is in -g's
# debug information), so a fresh clone elsewhere on the machine reuses the last build.
export CCACHE_DIR ?= $(HOME)/.cache/ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Expanded when a recipe runs, after deps has installed ccache.
LAUNCHER = $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps configure build program run test test-sanitize bench screenshots format format-check clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program and what it reads at run time (its theme and pictures, the language file): no test or benchmark.
program: configure
	cmake --build $(BUILD) -j $(JOBS) --target corvina

run: program
	./$(BUILD)/corvina

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# Each sanitizer tree builds only the tests it runs (and what they start), no benchmark or tool besides.
# Their debug information is line tables only: the reports keep functions, files and lines.
SAN_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCORVINA_BENCH=OFF
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja $(SAN_FLAGS) -DCORVINA_SANITIZE=ON $(LAUNCHER)
	cmake --build $(SAN_BUILD) -j $(JOBS) --target corvina_tests
	cd $(SAN_BUILD) && QT_QPA_PLATFORM=offscreen \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(TSAN_BUILD) -G Ninja $(SAN_FLAGS) -DCORVINA_TSAN=ON $(LAUNCHER)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_scan_model test_scan_analysers test_scan_control test_grid
	cd $(TSAN_BUILD) && QT_QPA_PLATFORM=offscreen TSAN_OPTIONS=halt_on_error=1 \
	  ./tests/scan/model/test_scan_model --gtest_brief=1
	# QProcess starts its children (the killed scan) with vfork, which ThreadSanitizer cannot follow.
	cd $(TSAN_BUILD) && QT_QPA_PLATFORM=offscreen \
	  TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ./tests/scan/analysers/test_scan_analysers --gtest_brief=1 \
	  --gtest_filter='Workers.*:ScanFileX.*:Compare2CRC.*:AudioMatch.*:ScanFileAudio.*:VideoFrameHashes.*:VideoRangeMatch.*:ScanFileVideo.*:ScanFileImage.*'
	cd $(TSAN_BUILD) && QT_QPA_PLATFORM=offscreen \
	  TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ./tests/scan/control/test_scan_control --gtest_brief=1 \
	  --gtest_filter=-ScanHarness.KilledInTheMiddle:HarnessGuards.ASecondScan*:HarnessGuards.AFileThatEnded*:HarnessGuards.AFullDisk*:ScanHarnessRepeat.*
	cd $(TSAN_BUILD) && QT_QPA_PLATFORM=offscreen \
	  TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ./tests/grid/test_grid --gtest_brief=1 \
	  --gtest_filter='ExtractThumbnailTh.*:ThumbnailStore.*:ThumbnailCache.*:DrawThumbnail.*:ThumbnailReady.*:ThumbnailTeardown.*'

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# The scenes run on the X platform in a home and XDG folders of their own, then each PNG is checked.
SHOTS_HOME := $(CURDIR)/$(BUILD)/screenshots-home
screenshots: build
	rm -rf $(SHOTS_HOME) && mkdir -p $(BUILD)/screenshots
	for d in Desktop Documents Pictures Videos Music Downloads; do mkdir -p $(SHOTS_HOME)/$$d; done
	env HOME=$(SHOTS_HOME) XDG_CONFIG_HOME=$(SHOTS_HOME)/.config XDG_DATA_HOME=$(SHOTS_HOME)/.local/share \
	  XDG_CACHE_HOME=$(SHOTS_HOME)/.cache QT_QPA_PLATFORM=xcb \
	  xvfb-run -a -s "-screen 0 1280x1024x24" ./$(BUILD)/corvina-screenshots $(BUILD)/screenshots
	QT_QPA_PLATFORM=offscreen ./$(BUILD)/corvina-screenshots --check $(BUILD)/screenshots
	tools/screenshots/make_tree.sh $(BUILD)/screenshots-tree
	for z in 0 4; do env HOME=$(SHOTS_HOME) XDG_CONFIG_HOME=$(SHOTS_HOME)/.config QT_QPA_PLATFORM=xcb \
	  xvfb-run -a -s "-screen 0 1280x1024x24" ./$(BUILD)/bench/scan_view --crc --zoom $$z --check-thumbnails \
	  --screenshot $(BUILD)/screenshots/scan-view-zoom$$z.png $(BUILD)/screenshots-tree >/dev/null || exit 1; done
	# 200 pictures in cells, ended and idle: no cell left blank, and every PNG in the cache carries its Thumb::URI.
	tools/screenshots/make_images.sh $(BUILD)/screenshots-images
	env HOME=$(SHOTS_HOME) XDG_CONFIG_HOME=$(SHOTS_HOME)/.config QT_QPA_PLATFORM=xcb \
	  xvfb-run -a -s "-screen 0 1280x1024x24" ./$(BUILD)/bench/scan_view --mode similar --media images --zoom 2 \
	  --check-thumbnails --screenshot $(BUILD)/screenshots/scan-view-images.png $(BUILD)/screenshots-images
	# Ctrl+B then Delete on identical pairs: the copies go to a private trash, one file of each pair stays.
	tools/screenshots/check_delete.sh ./$(BUILD)/bench/scan_view $(BUILD)/screenshots-delete \
	  $(BUILD)/screenshots/scan-view-deleted.png

# Every C and C++ source of the clone, formatted by the root's .clang-format.
SOURCES = git ls-files -z '*.cpp' '*.h' '*.c'

format: deps
	$(SOURCES) | xargs -0 clang-format -i

format-check: deps
	$(SOURCES) | xargs -0 clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD)
