import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Root } from './root/Root';
import './style/app.css';

const container = document.getElementById('root');
if (!container) throw new Error('#root element missing from index.html');

createRoot(container).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
