import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Root } from './root/Root';
import './style/app.css';
import { keepRestingClass } from './windowAttention';

const container = document.getElementById('root');
if (!container) throw new Error('#root element missing from index.html');

keepRestingClass();
createRoot(container).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
