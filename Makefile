# Entry points. Every target first installs whatever is missing (scripts/install-deps).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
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

fuzz:
	@scripts/install-deps fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	@set -e; for f in build/fuzz/fuzz/fuzz_*; do [ -x "$$f" ] || continue; \
	  name=$$(basename $$f); corpus=build/fuzz/corpus/$$name; mkdir -p $$corpus; \
	  if [ -d fuzz/corpus/$$name ]; then cp -n fuzz/corpus/$$name/* $$corpus/ 2>/dev/null || true; fi; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; "$$f" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$corpus; done

clean:
	rm -rf build
