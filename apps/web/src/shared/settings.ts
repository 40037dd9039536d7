// The settings record the interface assumes until native settings arrive (and when they cannot be read).

import type { Settings, TerminalOptions } from "../ipc/types";

type Platform = "mac" | "linux" | "other";

/** The platform as the web view names it: "Mac", "iPhone" or "iPad" mean a Mac, "Linux" means Linux. */
export function platformOf(name: string): Platform {
  if (/Mac|iPhone|iPad/.test(name)) return "mac";
  if (/Linux/.test(name)) return "linux";
  return "other";
}

export function terminalDefaultsFor(platformName: string): TerminalOptions {
  const platform = platformOf(platformName);
  return {
    env: {},
    inheritEnv: true,
    cwd: null,
    detectLocale: "auto",
    fontFamily: null,
    fontSize: platform === "mac" ? 12 : 14,
    lineHeight: platform === "linux" ? 1.1 : 1,
    letterSpacing: 0,
    fontWeight: "normal",
    fontWeightBold: "bold",
    cursorStyle: "block",
    cursorBlinking: false,
    cursorWidth: 1,
    scrollback: 1000,
    copyOnSelection: false,
    rightClickBehavior: platform === "linux" ? "default" : platform === "mac" ? "selectWord" : "copyPaste",
    altClickMovesCursor: true,
    macOptionIsMeta: false,
    drawBoldTextInBrightColors: true,
    minimumContrastRatio: 4.5,
    smoothScrolling: false,
    mouseWheelScrollSensitivity: 1,
    fastScrollSensitivity: 5,
  };
}

const platformName = typeof navigator === "undefined" ? "" : navigator.platform;

/** Also what the terminal settings' "Reset to defaults" restores. */
export const defaultTerminalOptions: TerminalOptions = terminalDefaultsFor(platformName);

export const defaultSettings: Settings = {
  onboarded: false,
  theme: "dark",
  agents: [],
  integrations: { github: false, terminal: false, figma: false, browser: false },
  projects: [],
  activeProjectId: null,
  agent: null,
  importLogDisabled: false,
  agentPaths: {},
  systemPrompts: {},
  skillsDir: null,
  disabledSkills: [],
  visionModel: null,
  tokens: {
    showUsage: true,
    warnAbove: 150000,
    askBeforeResume: true,
    claudeCompactWindow: 200000,
    compactWindowDefaulted: true,
    apiCompactWindow: 128000,
    codexCompactWindow: 0,
    opencodeCompactWindow: 0,
    antigravityCompactWindow: 0,
    defaultModels: {},
    generateTitles: true,
  },
  notifications: { goalComplete: true, taskComplete: true },
  updates: { checkEveryMinutes: 10 },
  logo: null,
  chatBackground: { kind: "none" },
  logging: { app: "info", window: "info", agents: "info", imports: "info", threads: "debug", threadMenu: true },
  terminal: defaultTerminalOptions,
  permissions: {
    everywhere: { defaults: {}, rules: [] },
    chats: { defaults: {}, rules: [] },
    projects: {},
    seeded: false,
  },
  confirmAnswers: false,
  steerWhileWorking: false,
  pluginsDir: null,
  disabledPlugins: [],
  computerUse: false,
  checks: { afterEveryTask: false, projects: {} },
};
