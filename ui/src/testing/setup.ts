import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// CI runs these beside the real-window tests on a busy machine: waits are
// generous, and only a real hang reaches them.
configure({ asyncUtilTimeout: 5_000 });

afterEach(() => cleanup());
