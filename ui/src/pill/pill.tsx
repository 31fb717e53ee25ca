import { createRoot } from "react-dom/client";
import "../shared/styles.css";
import { PillApp } from "./PillApp";

createRoot(document.getElementById("pill-root")!).render(<PillApp />);
