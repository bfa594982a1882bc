import markUrl from '../style/brand/tesmora-mark.svg?png';
import type { AuthState } from '../state/rootState';
import { ResetPasswordView } from './ResetPasswordView';
import { SignInForm } from './SignInForm';
import { VerifyEmailView } from './VerifyEmailView';
import type { AuthActions } from './types';

/** The brand block and whichever sign-in view is current. */
export function AuthScreens({ auth, actions }: { auth: AuthState; actions: AuthActions }) {
  const view = auth.pendingVerification !== null ? 'verify' : auth.resetView ? 'reset' : 'form';
  return (
    <>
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
    </>
  );
}
