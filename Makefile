# The two everyday commands; both start from a fresh Debian bookworm machine.
#   make run   build and open the bundled sample drawing
#   make test  build and run the whole test suite

BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release $(if $(CI),-DVELQUOR_WERROR=ON)
JOBS ?= $(shell nproc)

FUZZ_SECONDS ?= 600
FUZZ_BUILD ?= build-fuzz
SANITIZE_BUILD ?= build-sanitize

.PHONY: deps build run test test-sanitized bench fuzz clean format format-check

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/velquor examples/sample.cdr

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The unit tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer,
# and the thumbnailer's own tests, which run it confined: on the real drawings,
# on the hostile previews of the bounds table, and its confinement from inside.
test-sanitized: deps
	cmake -S . -B $(SANITIZE_BUILD) $(CMAKE_FLAGS) -DVELQUOR_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target unit_tests thumbnailer_tests streamed_thumbnail_tests
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS) -L unit
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS) -R '^(Thumbnailer|ThumbnailerServe|Confinement|ConfinedChild|ThumbnailBounds|ViewerBounds)\.'

# The code's layout (.clang-format), as clang-format 14 writes it: `format`
# applies it to every C and C++ file git tracks, `format-check` (run by CI)
# lists the files whose layout differs and fails if there are any.
CLANG_FORMAT ?= clang-format-14
FORMATTED = git ls-files '*.c' '*.cpp' '*.h' '*.hpp'

format:
	scripts/install-deps format
	$(FORMATTED) | xargs $(CLANG_FORMAT) -i

format-check:
	scripts/install-deps format
	$(FORMATTED) | xargs $(CLANG_FORMAT) --dry-run -Werror

# Fuzzes the preview extraction, then the whole thumbnail path (extraction,
# the streamed shrinking, the PNG encoder), then the ZIP reader against
# libzip, FUZZ_SECONDS each; what they find lands in $(FUZZ_BUILD)/crash-*;
# the corpora they grow stay in $(FUZZ_BUILD)/corpus,
# $(FUZZ_BUILD)/thumbnail-corpus and $(FUZZ_BUILD)/zip-corpus.
fuzz:
	scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELQUOR_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target preview_fuzzer thumbnail_fuzzer zip_differential_fuzzer make_seeds
	$(FUZZ_BUILD)/fuzz/make_seeds $(FUZZ_BUILD)/seeds
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/thumbnail-corpus $(FUZZ_BUILD)/zip-corpus
	$(FUZZ_BUILD)/fuzz/preview_fuzzer -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 \
	  -dict=fuzz/preview.dict -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/seeds
	$(FUZZ_BUILD)/fuzz/thumbnail_fuzzer -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 \
	  -dict=fuzz/preview.dict -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/thumbnail-corpus $(FUZZ_BUILD)/seeds
	$(FUZZ_BUILD)/fuzz/zip_differential_fuzzer -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 \
	  -dict=fuzz/preview.dict -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/zip-corpus $(FUZZ_BUILD)/seeds

# The decode benchmark, then the first-frame race on a private Xvfb against the
# floor and the other viewers, and under a Weston, a mutter and (where it is
# installed: Debian 13's KWin 6) a KWin nested in it against the Wayland
# viewers (their packages: scripts/install-deps bench);
# the thumbnail race and each program's worst case by CPU time; and, where
# the KDE plugin is built, what a drawing's thumbnail costs in Dolphin; and
# what a drawing's picture costs an image viewer through the picture loaders.
# FIRST_FRAME_FLAGS passes options, e.g. --runs 3 --sizes 256 --only velquor,feh.
bench: build
	scripts/install-deps bench
	$(BUILD)/bench/velquor_bench
	$(BUILD)/bench/first_frame $(FIRST_FRAME_FLAGS)
	$(BUILD)/bench/first_frame --wayland $(FIRST_FRAME_FLAGS)
	$(BUILD)/bench/first_frame --wayland mutter $(FIRST_FRAME_FLAGS)
	if command -v kwin_wayland >/dev/null; then $(BUILD)/bench/first_frame --wayland kwin $(FIRST_FRAME_FLAGS); fi
	$(BUILD)/bench/thumbnail_race
	$(BUILD)/bench/worst_case --sides 4096,8192x4096
	if [ -x $(BUILD)/tests/kde/preview_client ]; then bench/kde_thumbnails.py $(BUILD); fi
	if [ -d $(BUILD)/gdk-pixbuf-loaders ] && [ -d ../shared/corpus/cdr ]; then bench/picture_loaders.py $(BUILD); fi

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(DEB13_BUILD)

# The Debian package, $(BUILD)/velquor_<version>_<arch>.deb (see README.md, "Installing").
.PHONY: package
package: build
	cd $(BUILD) && cpack -G DEB

# The whole suite again inside Debian 13 (trixie: GNOME 48, Plasma 6, sway
# 1.10, libdecor 0.2, KDE Frameworks 6), built with CI's flags into
# $(DEB13_BUILD); and that release's packages, made there. The release's root
# is made once a machine (scripts/in-debian: about 600 MB from Debian's
# archive, 10 minutes) and kept in /var/cache/velquor. Run as root.
DEB13_BUILD ?= build-deb13
DEB13_MAKE = scripts/in-debian trixie make BUILD=$(DEB13_BUILD) JOBS=$(JOBS) \
  CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Release -DVELQUOR_WERROR=ON"

.PHONY: test-deb13 package-deb13
test-deb13:
	scripts/install-deps debian-root
	$(DEB13_MAKE) test

package-deb13:
	scripts/install-deps debian-root
	$(DEB13_MAKE) package
