// The page's frame: skip link, sidebar with the nine views, top bar (search, language, theme), the main
// region that holds the banners and the current view, and the polite status region.

import { useEffect, useRef, type ChangeEvent, type ReactNode } from "react";
import type { Locale } from "../bridge/types";
import { interfaceLocales } from "../i18n/dictionaries";
import { useI18n } from "../i18n/I18nProvider";
import { useAppState } from "../state/AppStateProvider";
import { Icon } from "./Icon";
import { navigationItems } from "./navigation";

const themeNameKeys = { dark: "settings.dark", light: "settings.light", system: "settings.system" } as const;

export function AppShell({ children }: { children: ReactNode }) {
  const { snapshot, view, loading, error, setView, updateSettings } = useAppState();
  const { t } = useI18n();
  const settings = snapshot.settings;
  const mainRef = useRef<HTMLElement>(null);
  const firstRender = useRef(true);

  useEffect(() => {
    if (firstRender.current) {
      firstRender.current = false;
      return;
    }
    // a view that gave its editor the focus as it opened keeps it there
    if (mainRef.current?.contains(document.activeElement)) return;
    mainRef.current?.focus();
  }, [view]);

  // a failed save is rolled back and shown by the store; nothing more to do here
  const save = (next: typeof settings) => {
    updateSettings(next).catch(() => undefined);
  };

  const changeLocale = (event: ChangeEvent<HTMLSelectElement>) => {
    save({ ...settings, locale: event.target.value as Locale });
  };

  const toggleTheme = () => {
    save({ ...settings, theme: settings.theme === "dark" ? "light" : "dark" });
  };

  const status = loading ? t("common.loading") : error ? t("error.generic") : "";

  return (
    <div className="app-shell">
      <a className="skip-link" href="#main-content">
        {t("a11y.skipToContent")}
      </a>
      <aside className="sidebar">
        <button type="button" className="brand" aria-label={t("nav.dashboard")} onClick={() => setView("dashboard")}>
          <img src="/brand/logo.png" alt="Taliven" />
        </button>
        <nav aria-label={t("a11y.primaryNavigation")}>
          {navigationItems.map((item) => {
            const active = item.id === view;
            const label = t(item.labelKey);
            return (
              <button
                key={item.id}
                type="button"
                className={active ? "nav-item is-active" : "nav-item"}
                aria-current={active ? "page" : undefined}
                aria-label={label}
                onClick={() => setView(item.id)}
              >
                <Icon name={item.icon} size={22} />
                <span className="nav-item__label">{label}</span>
              </button>
            );
          })}
        </nav>
      </aside>
      <div className="workspace">
        <header className="topbar">
          <label className="global-search">
            <Icon name="search" size={19} />
            <input type="search" placeholder={t("top.search")} aria-label={t("top.search")} />
          </label>
          <div className="top-actions">
            <label className="compact-select">
              <Icon name="globe" size={18} />
              <select value={settings.locale} aria-label={t("settings.language")} onChange={changeLocale}>
                {interfaceLocales.map((entry) => (
                  <option key={entry.code} value={entry.code}>
                    {entry.label}
                  </option>
                ))}
              </select>
            </label>
            <button
              type="button"
              className="icon-button"
              aria-label={t(themeNameKeys[settings.theme] ?? "settings.system")}
              onClick={toggleTheme}
            >
              <Icon name={settings.theme === "dark" ? "moon" : "sun"} />
            </button>
          </div>
        </header>
        <main id="main-content" className="main-content" tabIndex={-1} ref={mainRef}>
          {children}
        </main>
      </div>
      <div className="sr-only" role="status" aria-live="polite">
        {status}
      </div>
    </div>
  );
}
