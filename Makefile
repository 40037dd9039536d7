# Entry points. Every target first installs whatever is missing (scripts/install-deps).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
WEB := apps/web

.PHONY: deps run test bench tsan fuzz clean web

# The executable embeds the built interface, so the window tests and benchmarks need it built first;
# vite runs again only when a file it builds from is newer than the last build.
WEB_SOURCES := $(shell find $(WEB)/src $(WEB)/public -type f 2>/dev/null) \
  $(wildcard $(WEB)/index.html $(WEB)/package.json $(WEB)/package-lock.json $(WEB)/vite.config.ts $(WEB)/tsconfig.json)
web: $(WEB)/dist/index.html
$(WEB)/dist/index.html: $(WEB_SOURCES) | deps
	@if [ -f $(WEB)/package.json ]; then cd $(WEB) && npm run build && touch dist/index.html; fi

deps:
	@scripts/install-deps

run: deps web
	cmake --preset app
	cmake --build --preset app -j $(JOBS)
	build/app/apps/desktop/quorbelin

test: deps web
	scripts/check-layers
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	@status=0; ctest --preset dev -j $(JOBS) --output-junit $(CURDIR)/build/dev/ctest-report.xml || status=$$?; \
	  scripts/slowest-tests build/dev/ctest-report.xml; exit $$status
	@if [ -f $(WEB)/package.json ]; then cd $(WEB) && npm test; fi

bench: deps web
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@failed=""; for b in build/release/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; \
	  "$$b" || failed="$$failed $$(basename $$b)"; done; \
	  if [ -n "$$failed" ]; then echo "== failed:$$failed"; exit 1; fi

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Every target runs FUZZ_SECONDS (FUZZ_JOBS at once), even after one fails; one line per target.
fuzz:
	@scripts/install-deps fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) scripts/run-fuzz

clean:
	rm -rf build
