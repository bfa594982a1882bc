import { useEffect, useState } from 'react';
import { loadVersionLabel } from './appInfo';

export default function App() {
  const [versionLabel, setVersionLabel] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    void loadVersionLabel().then((label) => {
      if (live) setVersionLabel(label);
    });
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="app">
      <h1>TesmoraVPN</h1>
      {versionLabel !== null && <p data-testid="app-version">{versionLabel}</p>}
    </main>
  );
}
