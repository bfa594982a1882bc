// The one root component: it owns the state and hands values and callbacks
// to the screens. Its operations live in plain modules.

import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { AccountScreen } from '../screens/AccountScreen';
import { AuthScreens } from '../screens/AuthScreens';
import { Header } from '../screens/Header';
import { HomePlaceholder } from '../screens/HomePlaceholder';
import { RestoreBanner } from '../screens/RestoreBanner';
import { SignOutDialog } from '../screens/SignOutDialog';
import type { AuthActions } from '../screens/types';
import * as account from './accountOps';
import { checkStaleKillSwitch, keepCaptchaReady, newWorkingValues, signOut, startUp, type RootDeps } from './operations';
import { accountScreensShown, bannerShown, headerShown, initialRootState, linuxDesktop, mainScreen, openScreen, type Opener } from './state';
import { createRootStore } from './store';

export interface RootProps {
  /** Replaces the account calls, captcha and clipboard (tests). */
  accountDeps?: Partial<Pick<account.AccountDeps, 'api' | 'captcha' | 'writeClipboard'>>;
}

export function Root({ accountDeps }: RootProps = {}) {
  const deps = useMemo(() => {
    const root: RootDeps = {
      store: createRootStore(initialRootState(typeof navigator.onLine === 'boolean' ? navigator.onLine : undefined)),
      work: newWorkingValues(),
      linuxDesktop: linuxDesktop(navigator.userAgent),
      // The connection's own module takes this over; nothing connects yet.
      startDisconnect: () => undefined,
    };
    return { ...account.defaultAccountDeps(root), ...accountDeps };
    // The root is created once; later props do not replace its state.
  }, []);
  const s = useSyncExternalStore(deps.store.subscribe, deps.store.get);
  const settingsButtonRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    deps.work.alive = true;
    return startUp(deps);
  }, [deps]);

  useEffect(() => {
    keepCaptchaReady(deps);
  }, [deps, s.user]);

  const open = (which: Opener) => deps.store.set(openScreen(which));

  const actions: AuthActions = {
    update: (patch) => deps.store.setAuth(patch),
    submit: () => void account.submitSignIn(deps),
    changeTab: (tab) => account.changeTab(deps, tab),
    changeMode: (mode) => account.changeMode(deps, mode),
    requestReset: () => void account.requestReset(deps),
    resend: (address) => void account.resendVerificationEmail(deps, address),
    copyAccountId: () => void account.copyAccountId(deps),
    continueAfterReveal: () => deps.store.setAuth({ revealedAccountId: '', copied: false }),
  };

  const banner = bannerShown(s) ? (
    <RestoreBanner restorePending={s.restorePending} onRestore={() => void checkStaleKillSwitch(deps)} />
  ) : null;

  if (accountScreensShown(s)) {
    return (
      <main className="app auth-screen">
        {banner}
        <AuthScreens auth={s.auth} actions={actions} />
      </main>
    );
  }

  const user = s.user;
  const screen = mainScreen(s);
  return (
    <div className="app app-dashboard">
      {banner}
      {headerShown(s) && (
        <Header
          drawerOpen={s.drawerOpen}
          onOpenHelp={() => open('help')}
          onToggleDrawer={() => deps.store.set({ drawerOpen: !s.drawerOpen })}
          settingsButtonRef={settingsButtonRef}
        />
      )}
      <main className="blueprint-main">
        {screen === 'account' && user ? (
          <AccountScreen
            email={'email' in user ? user.email : ''}
            accountId={user.account_id}
            deletingAccount={s.deletingAccount}
            deleteError={s.deleteError}
            onDeleteAccount={(password) => void account.deleteFromAccountScreen(deps, password)}
            onBack={() => deps.store.set({ accountOpen: false, deleteError: '' })}
          />
        ) : (
          <HomePlaceholder
            onOpenAccount={() => open('account')}
            onRequestSignOut={() => account.requestSignOut(deps)}
            onSignOutEverywhere={() => void account.signOutEverywhere(deps)}
          />
        )}
      </main>
      {s.signOutConfirmOpen && (
        <SignOutDialog onConfirm={() => signOut(deps)} onCancel={() => deps.store.set({ signOutConfirmOpen: false })} />
      )}
    </div>
  );
}
