// The page root: keeps the html element's theme and language in step with the settings, provides the
// translations, keeps the page's focus rule and the keys typed as an editor opens, and shows the start-up and settings failures above the current
// view; in serve mode it also hosts the page's own file dialogs.

import { useEffect } from "react";
import { I18nProvider, useI18n } from "../i18n/I18nProvider";
import { useAppState } from "../state/AppStateProvider";
import { errorMessage } from "../state/errors";
import { viewComponents } from "../views/viewComponents";
import { AppShell } from "./AppShell";
import { ServeDialogHost } from "./FileChooser";
import { useFocusKeeper } from "./focusLanding";
import { useKeyHolder } from "./keyHolder";

function Banner({ failure }: { failure: unknown }) {
  const { t } = useI18n();
  return (
    <div className="global-error" role="alert">
      {errorMessage(failure, t)}
    </div>
  );
}

export function AppRoot() {
  const { snapshot, view, error, settingsError } = useAppState();
  const { theme, locale } = snapshot.settings;
  useFocusKeeper();
  useKeyHolder();

  useEffect(() => {
    document.documentElement.setAttribute("data-theme", theme);
    document.documentElement.setAttribute("lang", locale);
  }, [theme, locale]);

  const View = viewComponents[view];
  return (
    <I18nProvider locale={locale}>
      <AppShell>
        {error ? <Banner failure={error} /> : null}
        {settingsError ? <Banner failure={settingsError} /> : null}
        <View />
      </AppShell>
      <ServeDialogHost />
    </I18nProvider>
  );
}
