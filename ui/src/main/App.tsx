// The main panel's root: holds the snapshot, the selected tab, the sidebar,
// the two banners and the screen slot, with the onboarding dialog on top
// until onboarding is completed. A screen once shown stays mounted, hidden,
// while another tab is selected: what the user typed or chose on it (a pasted
// text, a search, a filter, a half-filled card) is still there on return.

import { Activity, type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { api } from "../shared/api";
import type { LLMConfig } from "../shared/types";
import { Sidebar, type Tab } from "./Sidebar";
import { StatusBanner, UpdateBanner } from "./Banners";
import { HomeScreen } from "./HomeScreen";
import { HistoryScreen } from "./HistoryScreen";
import { DictionaryScreen } from "./DictionaryScreen";
import { OnboardingDialog } from "./OnboardingDialog";
import { SettingsScreen } from "./SettingsScreen";
import { useAppSnapshot } from "./useAppSnapshot";

export function App() {
  const { snapshot, refresh: refreshSnapshot, patch } = useAppSnapshot();
  const [tab, setTab] = useState<Tab>("home");
  const [shown, setShown] = useState<readonly Tab[]>(["home"]);
  const select = useCallback((next: Tab) => {
    setTab(next);
    setShown((tabs) => (tabs.includes(next) ? tabs : [...tabs, next]));
  }, []);
  const refresh = useCallback(async () => {
    await refreshSnapshot();
  }, [refreshSnapshot]);
  // Every tab opens at its top, not where the previous one was scrolled to.
  const column = useRef<HTMLElement>(null);
  useEffect(() => {
    column.current?.scrollTo?.(0, 0);
  }, [tab]);

  if (!snapshot) return <div className="app-loading">正在初始化 Vocalith for Linux…</div>;

  const setSandboxText = (text: string) => {
    patch((s) => ({ ...s, sandboxText: text }));
    return api.setSandboxText(text);
  };

  // The switch shows its new position at once; the program's answer follows.
  const changePreferences = (config: LLMConfig) => {
    patch((s) => ({ ...s, config }));
    void api.updatePreferences(config).then(refresh).catch(() => {});
  };

  const screens: Record<Tab, ReactNode> = {
    home: <HomeScreen snapshot={snapshot} refresh={refresh} setSandboxText={setSandboxText} />,
    history: <HistoryScreen snapshot={snapshot} refresh={refresh} />,
    dictionary: <DictionaryScreen snapshot={snapshot} refresh={refresh} />,
    settings: <SettingsScreen snapshot={snapshot} refresh={refresh} changePreferences={changePreferences} />,
  };

  return (
    <div className="app-frame">
      <Sidebar snapshot={snapshot} tab={tab} onSelect={select} />
      <main className="main-column" ref={column}>
        <div className="main-content">
          <UpdateBanner snapshot={snapshot} refresh={refresh} />
          <StatusBanner snapshot={snapshot} refresh={refresh} />
          {shown.map((t) => (
            <Activity key={t} mode={t === tab ? "visible" : "hidden"}>
              {screens[t]}
            </Activity>
          ))}
        </div>
      </main>
      {!snapshot.config.onboardingCompleted && <OnboardingDialog snapshot={snapshot} refresh={refreshSnapshot} />}
    </div>
  );
}
