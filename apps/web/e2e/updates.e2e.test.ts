import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { UpdateState, UpdateStatus } from "../src/ipc/types";
import { chatEngine, open, shoot } from "./chat";
import type { FakeNative } from "./fake/native";
import { closeBrowser, openPage, writeOutput } from "./harness";

// The update banner on the real page and the Updates page on the test bench, with the fake native layer
// answering "update_status" and "restart_to_update" and sending "update-status" events.

const status = (state: UpdateState, fields: Partial<UpdateStatus> = {}): UpdateStatus => ({
  currentVersion: "1.0.0",
  canInstall: true,
  state,
  notes: null,
  ...fields,
});

function openApp(prepare: (fake: FakeNative) => void = () => {}) {
  const chat = chatEngine();
  return open((fake) => {
    chat.install(fake);
    prepare(fake);
  });
}

const banner = (page: Page) => page.getByRole("status").filter({ hasText: "Quorbelin" });
const dialogCalls = (fake: FakeNative) => fake.callsOf("plugin:dialog|message");

describe("the update banner", () => {
  afterAll(closeBrowser);

  it("offers Restart for a ready release, Download for an available one, and nothing while downloading", async () => {
    const { page, fake, context, pageErrors } = await openApp((fake) => fake.on("update_status", () => status({ status: "ready", version: "1.4.0" })));
    await expect.poll(() => banner(page).innerText()).toContain("Quorbelin 1.4.0 is ready");
    expect(await banner(page).getByRole("button", { name: "Restart" }).count()).toBe(1);
    await shoot(page, "banner-ready", "updates");

    await fake.emit("update-status", status({ status: "downloading", version: "1.5.0", downloaded: 10, total: null }));
    await expect.poll(() => banner(page).count()).toBe(0);

    await fake.emit("update-status", status({ status: "available", version: "1.5.0" }, { canInstall: false }));
    await expect.poll(() => banner(page).innerText()).toContain("Quorbelin 1.5.0 is out");
    await shoot(page, "banner-available", "updates");
    await banner(page).getByRole("button", { name: "Download" }).click();
    await expect.poll(() => fake.callsOf("open_url").map((args) => args.url)).toEqual(["https://quorbelin.dev/releases"]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("stays dismissed for that version, also after a reload, and comes back for the next", async () => {
    const { page, fake, context } = await openApp();
    await fake.emit("update-status", status({ status: "available", version: "1.2.0" }));
    await banner(page).getByRole("button", { name: "Dismiss" }).click();
    await expect.poll(() => banner(page).count()).toBe(0);
    await fake.emit("update-status", status({ status: "ready", version: "1.2.0" }));
    await page.reload();
    await expect.poll(() => page.getByTestId("chat-title").count()).toBe(1);
    await fake.emit("update-status", status({ status: "available", version: "1.2.0" }));
    expect(await banner(page).count()).toBe(0);
    await fake.emit("update-status", status({ status: "available", version: "1.3.0" }));
    await expect.poll(() => banner(page).innerText()).toContain("Quorbelin 1.3.0 is out");
    await context.close();
  });

  it("ignores an answer of update_status that comes after an event", async () => {
    let answer: (value: UpdateStatus) => void = () => {};
    const { page, fake, context } = await openApp((fake) => fake.on("update_status", () => new Promise((resolve) => (answer = resolve))));
    await fake.emit("update-status", status({ status: "ready", version: "2.0.0" }));
    await expect.poll(() => banner(page).count()).toBe(1);
    answer(status({ status: "idle" }));
    await expect.poll(() => fake.callsOf("update_status").length).toBe(1);
    // The late idle answer leaves the banner as the event drew it.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await banner(page).innerText()).toContain("Quorbelin 2.0.0 is ready");
    await context.close();
  });

  it("asks before stopping running tasks, keeps running on Cancel, and restarts on OK", async () => {
    const { page, fake, context } = await openApp((fake) =>
      fake
        .on("update_status", () => status({ status: "ready", version: "1.4.0" }))
        .on("restart_to_update", ({ args }) => (args.force ? { result: "restarting" } : { result: "busy", running: 2 })),
    );
    const restart = banner(page).getByRole("button", { name: "Restart" });
    await restart.click();
    await expect.poll(() => dialogCalls(fake).length).toBe(1);
    expect(dialogCalls(fake)[0]).toMatchObject({
      title: "Restart to update",
      kind: "warning",
      buttons: "okCancel",
      message: "2 tasks are still running. They stop now and carry on after the restart.",
    });
    expect(fake.callsOf("restart_to_update")).toEqual([{ force: false }]);
    expect(await banner(page).count()).toBe(1);

    fake.dialogAnswers.push(true);
    await restart.click();
    await expect.poll(() => fake.callsOf("restart_to_update")).toEqual([{ force: false }, { force: false }, { force: true }]);
    await context.close();
  });

  it("shows a failed restart under the banner until the next action", async () => {
    const { page, fake, context } = await openApp((fake) =>
      fake.on("update_status", () => status({ status: "ready", version: "1.4.0" })).on("restart_to_update", () => {
        throw "Nothing could be restarted.";
      }),
    );
    await banner(page).getByRole("button", { name: "Restart" }).click();
    await expect.poll(() => banner(page).getByRole("alert").innerText()).toBe("Nothing could be restarted.");
    await shoot(page, "banner-error", "updates");
    // Another version does not show the error of the last one.
    await fake.emit("update-status", status({ status: "ready", version: "1.4.1" }));
    await expect.poll(() => banner(page).innerText()).toContain("1.4.1");
    expect(await banner(page).getByRole("alert").count()).toBe(0);
    await context.close();
  });
});

describe("the Updates page", () => {
  afterAll(closeBrowser);

  const pageOf = (page: Page) => page.getByRole("region", { name: "Updates" });
  async function shootPage(page: Page, name: string) {
    for (const theme of ["dark", "light"]) {
      await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
      writeOutput(`updates/${name}-${theme}.png`, await pageOf(page).screenshot());
    }
  }

  it("shows the line, the button and the notes for each state", async () => {
    const { page, fake, context, pageErrors } = await openPage({ reducedMotion: "reduce" });
    const updates = pageOf(page);
    const line = updates.getByTestId("update-line");
    await expect.poll(() => line.innerText()).toBe("This copy can't install updates");
    const notes = "## [1.4.0] - 2026-01-02\n\n- faster checks";
    const cases: [UpdateStatus, string, string, boolean][] = [
      [status({ status: "idle" }), "Updates install on their own", "Check for updates", true],
      [status({ status: "checking" }), "Checking for updates…", "Checking…", false],
      [status({ status: "upToDate" }, { notes }), "Up to date", "Check for updates", true],
      [status({ status: "available", version: "1.4.0" }, { notes, canInstall: false }), "Quorbelin 1.4.0 is available", "Download", true],
      [status({ status: "downloading", version: "1.4.0", downloaded: 13_107_200, total: null }, { notes }), "Downloading Quorbelin 1.4.0 · 12.5 MB", "Check for updates", false],
      [status({ status: "downloading", version: "1.4.0", downloaded: 1_000, total: 3_000 }, { notes }), "Downloading Quorbelin 1.4.0 · 33%", "Check for updates", false],
      [status({ status: "ready", version: "1.4.0" }, { notes }), "Quorbelin 1.4.0 is installed. Restart to use it.", "Restart to update", true],
      [status({ status: "failed", message: "The download does not match its checksum." }), "The download does not match its checksum.", "Check for updates", true],
    ];
    for (const [shown, text, label, enabled] of cases) {
      await fake.emit("update-status", shown);
      await expect.poll(() => line.innerText()).toBe(text);
      const button = updates.getByRole("button", { name: label, exact: true });
      expect(await button.isEnabled(), `${shown.state.status}: ${label}`).toBe(enabled);
      const release = updates.getByRole("region", { name: "Release notes" });
      if (shown.notes && shown.state.status !== "upToDate") {
        expect(await release.getByRole("heading").innerText()).toBe("1.4.0 · 2026-01-02");
      } else {
        expect(await release.count(), `${shown.state.status}: notes hidden`).toBe(0);
      }
      if (shown.state.status === "failed") {
        expect(await line.evaluate((node) => node.classList.contains("text-danger"))).toBe(true);
        await shootPage(page, "page-failed");
      }
      if (shown.state.status === "ready") await shootPage(page, "page-ready");
    }
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("starts a check, shows a failing action in its error line, and opens only the newest release", async () => {
    const { page, fake, context } = await openPage({ reducedMotion: "reduce" });
    const updates = pageOf(page);
    await expect.poll(() => updates.getByTestId("update-line").count()).toBe(1);
    const check = updates.getByRole("button", { name: "Check for updates" });
    await check.click();
    await expect.poll(() => fake.callsOf("check_for_updates").length).toBe(1);
    fake.on("check_for_updates", () => {
      throw "Could not start the update check: no threads";
    });
    await check.click();
    await expect.poll(() => updates.getByRole("alert").innerText()).toBe("Could not start the update check: no threads");

    // The changelog: the newest release open, each row on its own.
    const rows = updates.getByRole("region", { name: "Changelog" }).getByRole("button");
    expect(await rows.first().getAttribute("aria-expanded")).toBe("true");
    await rows.first().click();
    expect(await rows.first().getAttribute("aria-expanded")).toBe("false");

    // The interval stepper keeps to 10 … 60 minutes.
    const stepper = updates.getByRole("group", { name: "Check for updates every" }).last();
    expect(await stepper.getByRole("button", { name: "Less often" }).isDisabled()).toBe(true);
    for (let i = 0; i < 5; i++) await stepper.getByRole("button", { name: "More often" }).click();
    expect(await stepper.innerText()).toContain("1 hr");
    expect(await stepper.getByRole("button", { name: "More often" }).isDisabled()).toBe(true);
    await context.close();
  });
});
