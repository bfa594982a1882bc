import { useEffect, useRef } from 'react';
import markUrl from '../style/brand/tesmora-mark.svg?png';
import { moveFocus } from '../keyboardFocus';
import type { AuthState } from '../state/rootState';
import { ResetPasswordView } from './ResetPasswordView';
import { SignInForm } from './SignInForm';
import { useFocusKept } from './screenFocus';
import { VerifyEmailView } from './VerifyEmailView';
import type { AuthActions } from './types';

type AuthView = 'verify' | 'reset' | 'form';

/** viewStart: where the focus starts in a view: the heading of a view that explains itself, else the form's first field. */
function viewStart(box: HTMLElement | null, view: AuthView): HTMLElement | null {
  if (!box) return null;
  if (view !== 'form') return box.querySelector<HTMLElement>('.auth-card h2');
  return box.querySelector<HTMLElement>('.auth-card input, .auth-card button');
}

/** The brand block and whichever sign-in view is current. */
export function AuthScreens({ auth, actions }: { auth: AuthState; actions: AuthActions }) {
  const view: AuthView = auth.pendingVerification !== null ? 'verify' : auth.resetView ? 'reset' : 'form';
  const boxRef = useRef<HTMLDivElement>(null);
  // The button that changed the view (Create account, Forgot password?,
  // Back to sign in) has left the page: the new view takes the focus.
  const shownView = useRef(view);
  useEffect(() => {
    if (shownView.current === view) return;
    shownView.current = view;
    moveFocus(viewStart(boxRef.current, view));
  }, [view]);
  useFocusKept(boxRef, () => viewStart(boxRef.current, view));
  return (
    <div ref={boxRef} className="auth-views">
      <div className="brand">
        <div className="auth-mark">
          <img className="brand-logo auth-logo" src={markUrl} alt="TesmoraVPN" />
        </div>
        <h1>TesmoraVPN</h1>
        {view === 'form' && <p className="brand-tagline">The truth about online privacy</p>}
      </div>
      {view === 'verify' && <VerifyEmailView auth={auth} actions={actions} />}
      {view === 'reset' && <ResetPasswordView auth={auth} actions={actions} />}
      {view === 'form' && <SignInForm auth={auth} actions={actions} />}
    </div>
  );
}
