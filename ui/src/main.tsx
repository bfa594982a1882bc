import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Root } from './root/Root';
import './style/app.css';
import { keepRestingClass } from './windowAttention';
import { watchKeyboard } from './keyboardFocus';

const container = document.getElementById('root');
if (!container) throw new Error('#root element missing from index.html');

keepRestingClass();
watchKeyboard();
createRoot(container).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
